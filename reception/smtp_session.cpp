// The SMTP conversation: one read per call, a table of commands, and the
// data phase that streams the message into the spool. Routing happens once
// the message is on stable storage and the client has its "250 OK".
#include <cstdio>
#include <memory>
#include <vector>

#include "reception/smtp_session.h"

#include "core/command_log.h"
#include "core/settings.h"
#include "platform/paths.h"
#include "platform/text_file.h"
#include "reception/mail_store.h"
#include "reception/new_mail.h"
#include "reception/relay_trust.h"
#include "reception/smtp_parse.h"

namespace {

constexpr char kHelo[] = "250 HELO\r\n";
constexpr char kEhlo[] = "501 not implemented\r\n";
constexpr char kNoop[] = "220 OK\r\n";
constexpr char kOk[] = "250 OK\r\n";
constexpr char kServerError[] = "501 Server Error\r\n";
constexpr char kEnterData[] = "354 Enter your data, end with <crlf>.<crlf>\r\n";
constexpr char kDataFileError[] = "502 Server Error\r\n";
constexpr char kClosing[] = "221 Closing connection\r\n";
constexpr char kUnknownCommand[] = "500 Command not recognized\r\n";
constexpr char kBadSequence[] = "503 Bad sequence of commands\r\n";
constexpr char kNoStorage[] = "452 Insufficient system storage\r\n";
constexpr char kHostNotServed[] = "550 Recipient host not served here\r\n";
constexpr char kRelayDenied[] = "550 Relaying denied\r\n";

constexpr std::size_t kMaxCommandLine = 240;

// 6 is a state of ours: the data file could not be created after the 354
// reply, so the client's data is read and dropped up to its end instead of
// being taken as commands.
enum SmtpState { kCommands = 0, kRecipients = 4, kReceivingData = 5, kDiscardingData = 6 };

class SmtpSession {
 public:
  SmtpSession(ServerContext& server, CClientSocket* socket, int index)
      : server_(server), socket_(socket), index_(index) {}

  void OnRead() {
    int state = Rec().state;
    bool in_data = state == kReceivingData || state == kDiscardingData;
    // Commands come a kilobyte at a time; the data phase takes large blocks
    // (the end of the data is still seen only at the end of a read, and
    // every byte is stored as it came). Window thread only: one buffer.
    static char data_buf[64 * 1024];
    char command_buf[1024];
    char* buf = in_data ? data_buf : command_buf;
    int n = socket_->Receive(buf, in_data ? sizeof data_buf : sizeof command_buf);
    // A single byte is someone typing by hand, except in the data phase,
    // where a read can end one byte into a message's next kilobyte.
    if (n < 1 || (n < 2 && !in_data)) {
      RefuseTinyRead();
      return;
    }
    if (in_data) {
      std::string_view bytes(buf, static_cast<std::size_t>(n));
      if (state == kReceivingData) {
        DataBytes(bytes);
      } else if (AdvanceEndOfDataWindow(Rec().endOfDataWindow, bytes)) {
        Rec().state = kRecipients;  // the 502 already answered this message
      }
      return;
    }
    std::string& pending = Rec().pendingInput;
    pending.append(buf, static_cast<std::size_t>(n));
    if (pending.size() > kMaxCommandLine) {
      pending.clear();  // an overlong line is dropped without a reply
      return;
    }
    if (!Rec().commitPending) HandlePending();
  }

  // The answer of the commit stage for the message that ended on this
  // connection: its reply, then the commands held meanwhile.
  void Committed(const std::string& base, bool durable) {
    Rec().commitPending = false;
    if (durable) {
      // The mailbox copies are in place before the reply, so a client that
      // looks right after "250 OK" finds its message; their flush follows.
      ServerContext& server = server_;
      ProcessNewMail(server, base, [&server] { server.LogMessage("Returned from data command..."); });
      Reply(kOk);
    } else {
      Refuse(base);
    }
    HandlePending();
  }

 private:
  ConnectionRecord& Rec() { return server_.Connection(index_); }

  void HandlePending() {
    const std::string& pending = Rec().pendingInput;
    if (pending.empty() || pending.back() != '\n') return;
    server_.LogMessage("Received [" + std::to_string(index_) + "]" + CommandForLog(pending));
    HandleCommand(ClassifySmtpLine(pending));
  }
  void Reply(const char* text) { socket_->SendText(text); }
  void ReplyAndClear(const char* text) {
    Reply(text);
    Rec().pendingInput.clear();
  }

  void HandleCommand(SmtpCommand command) {
    switch (command) {
      case SmtpCommand::Helo: ReplyAndClear(kHelo); break;
      case SmtpCommand::Ehlo: ReplyAndClear(kEhlo); break;
      case SmtpCommand::Noop: ReplyAndClear(kNoop); break;
      case SmtpCommand::Rset: Rset(); break;
      case SmtpCommand::MailFrom: MailFrom(); break;
      case SmtpCommand::RcptTo: RcptTo(); break;
      case SmtpCommand::Data:
        if (Rec().state == kRecipients) {
          Data();
        } else {
          ReplyAndClear(kBadSequence);
        }
        break;
      case SmtpCommand::Quit: Quit(); break;
      case SmtpCommand::Unknown: ReplyAndClear(kUnknownCommand); break;
    }
  }

  bool AppendToHeaderFile(const std::string& text) {
    return AppendEnvelopeBytes(SpoolPath(Rec().headerFileName), text);
  }

  // Ends the open transaction, if any: its files go, so none of its lines
  // can reach a later message.
  void DropTransaction() {
    ConnectionRecord& rec = Rec();
    if (!rec.headerFileName.empty()) {
      platform::RemoveFile(SpoolPath(rec.headerFileName));
      platform::RemoveFile(SpoolPath(rec.dataFileName));
    }
    rec.headerFileName.clear();
    rec.dataFileName.clear();
    rec.senderLine.clear();
  }

  // RFC 5321 section 4.1.1.5: RSET aborts the transaction. The open
  // message's recipients must not receive the next message.
  void Rset() {
    DropTransaction();
    Rec().state = kCommands;
    ReplyAndClear(kNoop);
  }

  // A transaction runs from a stored MAIL FROM to the end of its data, RSET
  // or the end of the connection. Routing takes every envelope line after
  // the first sender line as a recipient: a second MAIL FROM written to the
  // same files would be an unchecked one (RFC 5321 section 4.1.4: 503).
  void MailFrom() {
    ConnectionRecord& rec = Rec();
    if (!rec.headerFileName.empty()) {
      ReplyAndClear(kBadSequence);
      return;
    }
    if (const char* refusal = RecipientRefusal(1)) {
      ReplyAndClear(refusal);  // recipient lines sent along with the command
      return;
    }
    std::string base = MakeBaseName();
    rec.dataFileName = base + ".in";
    rec.headerFileName = base + ".mhd";
    if (!AppendToHeaderFile(EnvelopeHeadBytes(NewEnvelope(base, rec.pendingInput)))) {
      DropTransaction();  // a half-written envelope must not take recipients
      ReplyAndClear(kServerError);
      return;
    }
    rec.senderLine = rec.pendingInput;
    ReplyAndClear(kOk);
  }

  // The reply refusing a line in a recipient position, or nullptr to accept
  // it. The host is read as routing will read it, so a line accepted as
  // local cannot be relayed. Without the host check, mail for other hosts
  // (and lines routing cannot read) is taken only from trusted clients, or
  // anyone could relay through this server.
  const char* LineRefusal(const std::string& line) {
    RecipientLine address = ReadRecipientLine(line);
    if (address.readable && !address.host.empty() && server_.IsServedHost(address.host)) return nullptr;
    if (ServerFlag("SMTPRelayCheckHost", FlagCompare::Exact)) return kHostNotServed;
    if (IsTrustedRelayClient(Rec().peerAddress, ReadServerSetting("RelayNetworks"))) return nullptr;
    return kRelayDenied;
  }

  // Every line of the pending input from `first` on ends up in the header
  // file as a recipient line, so each must pass the check, not only the
  // last address of the whole input. Stored with text-mode translation and
  // read back, each line comes out byte for byte as received here (no line
  // of at most 240 bytes is split by routing's 254-character reads).
  const char* RecipientRefusal(std::size_t first) {
    const std::string& pending = Rec().pendingInput;
    std::size_t number = 0;
    for (std::size_t start = 0; start < pending.size(); ++number) {
      std::size_t end = pending.find('\n', start);
      std::string line = pending.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
      start = end == std::string::npos ? pending.size() : end + 1;
      if (number < first) continue;
      if (const char* refusal = LineRefusal(line)) return refusal;
    }
    return nullptr;
  }

  void RcptTo() {
    if (const char* refusal = RecipientRefusal(0)) {
      ReplyAndClear(refusal);
      return;
    }
    ConnectionRecord& rec = Rec();
    bool stored = !rec.headerFileName.empty() && AppendToHeaderFile(EnvelopeLineBytes(rec.pendingInput));
    Reply(stored ? kOk : kServerError);
    rec.state = kRecipients;
    rec.pendingInput.clear();
  }

  void Data() {
    Reply(kEnterData);
    ConnectionRecord& rec = Rec();
    if (!rec.dataFile.OpenAsGiven(SpoolPath(rec.dataFileName), platform::FileMode::Write)) {
      // The client sends its data all the same: drop it up to its end, then
      // it is in state 4 again and may try DATA once more.
      ReplyAndClear(kDataFileError);
      ResetEndOfDataWindow(rec.endOfDataWindow);
      rec.state = kDiscardingData;
      return;
    }
    rec.dataFileOpen = 1;
    ResetEndOfDataWindow(rec.endOfDataWindow);
    rec.state = kReceivingData;
    rec.pendingInput.clear();  // whatever followed DATA in the same read goes with it
  }

  void DataBytes(std::string_view bytes) {
    ConnectionRecord& rec = Rec();
    // Every byte is kept, NUL bytes included; a failed write is noticed at
    // the end of the data, before anything is promised to the client.
    rec.dataFile.Write(bytes);
    if (AdvanceEndOfDataWindow(rec.endOfDataWindow, bytes)) EndOfData();
  }

  // RFC 5321 section 6.1: once "250 OK" is sent the message is ours, so it
  // must be on stable storage first: data, envelope and the spool folder.
  // The commit stage flushes them together with other connections' mail;
  // this connection waits for its answer, the window thread does not.
  void EndOfData() {
    ConnectionRecord& rec = Rec();
    std::string base = rec.headerFileName.substr(0, rec.headerFileName.size() - 4);
    std::vector<std::string> files = {SpoolPath(rec.dataFileName), SpoolPath(rec.headerFileName)};
    bool written = !rec.dataFile.Failed();
    written = rec.dataFile.Close() && written;
    rec.dataFileOpen = 0;
    rec.state = kCommands;
    rec.headerFileName.clear();
    rec.dataFileName.clear();
    if (!written) {
      Refuse(base);
      return;
    }
    rec.commitPending = true;
    // Complete in the spool but not yet ours to route: the retry at a
    // reload must leave it to this commit's answer.
    HoldForRouting(base);
    server_.CommitWrites(std::move(files), [&server = server_, base, weak = std::weak_ptr<CClientSocket>(rec.socket)](
                                               bool durable) {
      std::shared_ptr<CClientSocket> socket = weak.lock();
      int index = socket ? server.FindConnection(socket.get()) : -1;
      if (index >= 0) {
        SmtpSession(server, socket.get(), index).Committed(base, durable);
      } else if (durable) {
        // The client left before its reply; the message is ours all the
        // same, as it would be after a restart.
        ProcessNewMail(server, base);
      } else {
        DropRefused(server, base);
      }
    });
  }

  static void DropRefused(ServerContext& server, const std::string& base) {
    ReleaseHold(base);
    platform::RemoveFile(SpoolPath(base + ".in"));
    platform::RemoveFile(SpoolPath(base + ".mhd"));
    server.LogMessage("Could not store message " + base + ".in: write to the spool failed, message refused");
  }
  void Refuse(const std::string& base) {
    Reply(kNoStorage);
    DropRefused(server_, base);
  }

  void Quit() {
    std::string peer = Rec().peerAddress;
    Reply(kClosing);
    socket_->ShutdownSend();
    socket_->Close();
    server_.LogMessage("Connection closed for " + peer);
    server_.RemoveConnection(index_);  // files of an unfinished message stay in the spool
  }

  void RefuseTinyRead() {
    ConnectionRecord& rec = Rec();
    Reply(kClosing);
    socket_->ShutdownSend();
    socket_->Close();
    server_.LogMessage("试图通过telnet工具访问smtp端口, 被拒绝. [ip: " + rec.peerAddress + "]");
    if (rec.dataFileOpen) {
      rec.dataFile.Close();
      rec.dataFileOpen = 0;
    }
    server_.RemoveConnection(index_);
  }

  ServerContext& server_;
  CClientSocket* socket_;
  int index_;
};

}  // namespace

void ProcessSmtpRead(ServerContext& server, CClientSocket* socket, int index) {
  SmtpSession(server, socket, index).OnRead();
}
