// The SMTP conversation: one read per call, a table of commands with the
// states that allow them, and one function that changes the state. The
// message's files are written on the I/O stage (incoming_message.h), in the
// connection's order; a reply that depends on a write waits for its answer,
// and what the client sends meanwhile is held. Routing happens once the
// message is on stable storage; the client's "250 OK" follows its copies.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "reception/smtp_session.h"

#include "core/command_log.h"
#include "core/line_session.h"
#include "core/login_delay.h"
#include "core/password_hash.h"
#include "core/server_name.h"
#include "core/settings.h"
#include "core/spool.h"
#include "platform/ascii.h"
#include "reception/incoming_message.h"
#include "reception/new_mail.h"
#include "reception/relay_trust.h"
#include "core/base64_stream.h"
#include "core/line_end.h"
#include "reception/smtp_parse.h"
#include "reception/submission.h"
#include "reception/trace_field.h"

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
// RFC 3207 section 4. Already active, or before HELO/EHLO: out of
// sequence. Without a certificate the command is unknown, as it always was.
constexpr char kReadyForTls[] = "220 Ready to start TLS\r\n";
constexpr char kTlsWithParameters[] = "501 Syntax error (no parameters allowed)\r\n";
constexpr char kTlsActive[] = "503 TLS already active\r\n";
// RFC 1870 section 6.
constexpr char kTooBig[] = "552 Message size exceeds fixed maximum message size\r\n";
// RFC 4954 sections 4 and 6; the 334 challenges of LOGIN are "Username:"
// and "Password:" in base64, as its clients expect.
constexpr char kAuthContinue[] = "334 \r\n";
constexpr char kAskUserName[] = "334 VXNlcm5hbWU6\r\n";
constexpr char kAskPassword[] = "334 UGFzc3dvcmQ6\r\n";
constexpr char kAuthOk[] = "235 2.7.0 Authentication successful\r\n";
constexpr char kAuthFailed[] = "535 5.7.8 Authentication credentials invalid\r\n";
constexpr char kAuthCancelled[] = "501 5.0.0 Authentication cancelled\r\n";
constexpr char kAuthNotBase64[] = "501 5.5.2 Cannot decode response\r\n";
constexpr char kAuthLineTooLong[] = "500 5.5.6 Authentication Exchange line is too long\r\n";
constexpr char kAuthNeedsTls[] = "538 5.7.11 Encryption required for requested authentication mechanism\r\n";
constexpr char kAuthRepeated[] = "503 5.5.1 Already authenticated\r\n";
constexpr char kAuthInTransaction[] = "503 5.5.1 AUTH not permitted during a mail transaction\r\n";
constexpr char kAuthMechanism[] = "504 5.5.4 Unrecognized authentication type\r\n";
// RFC 6409 sections 4.3 and 6.1.
constexpr char kAuthRequired[] = "530 5.7.0 Authentication required\r\n";
constexpr char kForgedSender[] = "550 5.7.1 Sender address is not an address of the authenticated account\r\n";
constexpr char kForgedFrom[] = "550 5.7.1 From header is not an address of the authenticated account\r\n";
constexpr char kHeaderTooLong[] = "552 5.3.4 Message header too long\r\n";
// RFC 5321 section 2.3.8: a bare CR or LF, or any other control byte, in
// an address would reach the relay's commands; refused, never stored.
constexpr char kControlBytes[] = "501 5.5.2 Syntax error: control character in command\r\n";
// RFC 5321 section 6.3: more Received fields than any real route gathers.
constexpr char kMailLoop[] = "554 5.4.6 Too many Received header fields: mail loop\r\n";

// An AUTH line or response may be far longer than a command (RFC 4954
// section 4): PLAIN carries the name and the password. Beyond this, 500.
constexpr std::size_t kMaxAuthLine = 12288;

// The size EHLO declares when SmtpMaxMessageSize names none.
constexpr std::uint64_t kDefaultSizeLimit = 25 * 1024 * 1024;

// Data handed to the I/O stage and not yet written, beyond which the client
// is not read from: a disk slower than the network must not fill memory.
constexpr std::size_t kMaxDataInFlight = 1024 * 1024;

// Discarding is a state of ours: the data file could not be created after
// the 354 reply, so the client's data is read and dropped up to its end
// instead of being taken as commands. TooBig: the data passed the size
// EHLO declared; the rest is dropped too, and the end gets the 552.
enum class SmtpState : std::int32_t {
  Commands = 0,
  Recipients = 4,
  ReceivingData = 5,
  DiscardingData = 6,
  DiscardingTooBig = 7,
  // An AUTH exchange waits for the client's response (RFC 4954 section 4):
  // a PLAIN response, or the name or the password of LOGIN.
  AuthPlain = 8,
  AuthLoginName = 9,
  AuthLoginPassword = 10
};
constexpr bool IsAuthResponseState(SmtpState s) {
  return s == SmtpState::AuthPlain || s == SmtpState::AuthLoginName || s == SmtpState::AuthLoginPassword;
}

// The states a command is taken in, as a set of bits.
constexpr unsigned Bit(SmtpState s) { return 1u << static_cast<unsigned>(s); }
constexpr unsigned kCommandStates = Bit(SmtpState::Commands) | Bit(SmtpState::Recipients);

class SmtpSession;
using SmtpHandler = void (SmtpSession::*)();

// A command (ClassifySmtpLine reads it off the line), the states it is
// taken in, and its handler; the first row that fits is taken.
struct SmtpCommandRow {
  SmtpCommand command;
  unsigned states;
  SmtpHandler handler;
};

// The connection's lane on the I/O stage: its files are written in order.
std::uint64_t LaneOf(const CClientSocket* socket) {
  auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(socket));
  return address ^ (address >> 12);
}

class SmtpSession : LineSession {
 public:
  using LineSession::LineSession;

  void OnRead() {
    SmtpState state = State();
    bool in_data =
        state == SmtpState::ReceivingData || state == SmtpState::DiscardingData || state == SmtpState::DiscardingTooBig;
    // Commands come a kilobyte at a time; the data phase takes large blocks
    // (the end of the data is still seen only at the end of a read, and
    // every byte is stored as it came). Window thread only: one buffer.
    static char data_buf[64 * 1024];
    char command_buf[1024];
    std::string_view bytes = in_data ? ReceiveInto(data_buf) : ReceiveInto(command_buf);
    // A single byte is someone typing by hand, except in the data phase,
    // where a read can end one byte into a message's next kilobyte.
    if (bytes.empty() || (IsTinyRead(bytes) && !in_data)) {
      RefuseTinyRead("smtp");
      return;
    }
    if (state == SmtpState::ReceivingData) {
      DataBytes(bytes);
      return;
    }
    if (state == SmtpState::DiscardingData) {
      DiscardBytes(bytes);
      return;
    }
    if (state == SmtpState::DiscardingTooBig) {
      DiscardTooBigBytes(bytes);
      return;
    }
    TakeCommandBytes(bytes);
  }

 private:
  static const std::vector<SmtpCommandRow>& Commands() {
    static const std::vector<SmtpCommandRow> rows = {
        {SmtpCommand::Helo, kCommandStates, &SmtpSession::Helo},
        {SmtpCommand::Ehlo, kCommandStates, &SmtpSession::Ehlo},
        {SmtpCommand::Noop, kCommandStates, &SmtpSession::Noop},
        {SmtpCommand::Rset, kCommandStates, &SmtpSession::Rset},
        {SmtpCommand::MailFrom, kCommandStates, &SmtpSession::MailFrom},
        {SmtpCommand::RcptTo, kCommandStates, &SmtpSession::RcptTo},
        {SmtpCommand::Data, Bit(SmtpState::Recipients), &SmtpSession::Data},
        {SmtpCommand::Data, Bit(SmtpState::Commands), &SmtpSession::DataWithoutRecipients},
        {SmtpCommand::Quit, kCommandStates, &SmtpSession::Quit},
        {SmtpCommand::StartTls, kCommandStates, &SmtpSession::StartTls},
        {SmtpCommand::Auth, kCommandStates, &SmtpSession::Auth},
    };
    return rows;
  }

  SmtpState State() { return static_cast<SmtpState>(Rec().state); }
  // The one place the conversation's state changes.
  void SetState(SmtpState state) { Rec().state = static_cast<std::int32_t>(state); }

  std::weak_ptr<CClientSocket> Weak() { return Rec().socket; }
  std::uint64_t Lane() { return LaneOf(socket_); }

  // Runs `answer` on the session of the connection when it is still open.
  static void AnswerIfConnected(ServerContext& server, const std::weak_ptr<CClientSocket>& weak,
                                const std::function<void(SmtpSession&)>& answer) {
    std::shared_ptr<CClientSocket> socket = weak.lock();
    int index = socket ? server.FindConnection(socket.get()) : -1;
    if (index < 0) return;
    SmtpSession session(server, socket.get(), index);
    answer(session);
  }

  // A reply that waits for the I/O stage: input is held until `answer`
  // has run on the window thread.
  void AfterFileWork(std::function<void()> work, std::function<void(SmtpSession&)> answer) {
    HoldInput();
    server_.RunFileWork(Lane(), std::move(work), [&server = server_, weak = Weak(), answer = std::move(answer)] {
      AnswerIfConnected(server, weak, [&answer](SmtpSession& session) {
        answer(session);
        session.Resume();
      });
    });
  }

  // The reply is out: the commands held meanwhile are taken, in order.
  void Resume() {
    ReleaseInput();
    HandlePending();
  }

  // An overlong line is dropped without a reply; while a reply is held the
  // input stays within that bound as ever.
  void TakeCommandBytes(std::string_view bytes) {
    if (Rec().skippingLine && (bytes = SkipToLineEnd(bytes)).empty()) return;
    if (!InputHeld() && TakesAuthLine(bytes)) {
      TakeAuthBytes(bytes);
      return;
    }
    if (Collect(bytes) && !InputHeld()) HandlePending();
  }

  void HandlePending() {
    const std::string& pending = Rec().pendingInput;
    if (pending.empty() || pending.back() != '\n') return;
    SmtpCommand command = ClassifySmtpLine(pending);
    server_.LogMessage("Received [" + std::to_string(index_) + "]" + LoggedInput(pending, command));
    if (IsAuthResponseState(State())) {
      AuthResponse();
      return;
    }
    unsigned state = Bit(State());
    for (const SmtpCommandRow& row : Commands()) {
      if (row.command == command && (row.states & state) != 0) {
        (this->*row.handler)();
        return;
      }
    }
    ReplyAndClear(kUnknownCommand);
  }

  // The rest of an over-long AUTH line goes unread as a command: what
  // follows its line end, if anything.
  std::string_view SkipToLineEnd(std::string_view bytes) {
    std::size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) return {};
    Rec().skippingLine = false;
    return bytes.substr(lf + 1);
  }

  // An AUTH line, or a response within its exchange, on a connection that
  // takes AUTH: collected with its own, larger bound.
  bool TakesAuthLine(std::string_view bytes) {
    if (IsAuthResponseState(State())) return true;
    if (!AuthKnown()) return false;
    std::string start = Rec().pendingInput + std::string(bytes.substr(0, 4));
    return ClassifySmtpLine(start) == SmtpCommand::Auth;
  }

  void TakeAuthBytes(std::string_view bytes) {
    ConnectionRecord& rec = Rec();
    rec.pendingInput += bytes;
    std::size_t lf = rec.pendingInput.find('\n');
    if ((lf == std::string::npos ? rec.pendingInput.size() : lf) > kMaxAuthLine) {
      rec.skippingLine = lf == std::string::npos;
      EndAuthExchange();
      Log("Received [" + std::to_string(index_) + "](an over-long AUTH line)");
      ReplyAndClear(kAuthLineTooLong);
      return;
    }
    HandlePending();
  }

  // The log shows neither credentials nor responses (the command word and
  // the mechanism only).
  std::string LoggedInput(const std::string& pending, SmtpCommand command) {
    if (IsAuthResponseState(State())) return "(credentials)\r\n";
    if (command != SmtpCommand::Auth || !AuthKnown()) return CommandForLog(pending);
    AuthCommand auth = ReadAuthCommand(pending);
    return "AUTH " + auth.mechanism + (auth.hasInitial ? " (credentials)" : "") + "\r\n";
  }

  bool IsSubmission() { return Rec().kind == ConnectionKind::Submission; }
  // AUTH is a command of the submission ports, and of port 25 when
  // SmtpAuthOnPort25 says so (there with a certificate only: port 25
  // without TLS keeps every byte of its conversation).
  bool AuthKnown() { return IsSubmission() || (server_.Tls() && ServerFlag("SmtpAuthOnPort25", FlagCompare::Exact)); }
  bool Authenticated() { return !Rec().authUser.empty(); }

  void Reply(const std::string& text) { Send(text); }
  void ReplyAndClear(const std::string& text) {
    Reply(text);
    Rec().pendingInput.clear();
  }

  void Helo() {
    Greeted(false);
    Rec().sizeLimit = 0;
    ReplyAndClear(kHelo);
  }
  // The greeting is answered: the client's name is kept for the trace.
  void Greeted(bool extended) {
    ConnectionRecord& rec = Rec();
    rec.greeted = true;
    rec.extended = extended;
    rec.heloName = GreetingName(rec.pendingInput.substr(0, rec.pendingInput.find('\n')));
  }

  // With a certificate the extensions this session really has (RFC 5321
  // section 4.1.1.1), else the refusal of old. No PIPELINING: a read's
  // lines are taken as one command line with one reply (RFC 2920 wants one
  // per command). 8BITMIME: data bytes are stored as they come. SIZE: the
  // limit this session then enforces. STARTTLS only before the upgrade
  // (RFC 3207 section 4.2).
  void Ehlo() {
    if (!server_.Tls() && !IsSubmission()) {
      ReplyAndClear(kEhlo);
      return;
    }
    Greeted(true);
    ConnectionRecord& rec = Rec();
    rec.sizeLimit = SizeLimit();
    std::string reply = "250-" + ServerName() + "\r\n";
    if (!socket_->TlsStarted() && server_.Tls()) reply += "250-STARTTLS\r\n";
    // RFC 4954 section 4 and RFC 8314 section 3: a password travels under
    // TLS only, so AUTH is offered once the connection is encrypted.
    if (socket_->TlsStarted() && AuthKnown()) reply += "250-AUTH PLAIN LOGIN\r\n";
    reply += "250-8BITMIME\r\n250 SIZE " + std::to_string(rec.sizeLimit) + "\r\n";
    ReplyAndClear(reply);
  }
  static std::uint64_t SizeLimit() {
    int limit = SettingNumber(ReadServerSetting("SmtpMaxMessageSize"));
    return limit > 0 ? static_cast<std::uint64_t>(limit) : kDefaultSizeLimit;
  }

  // RFC 3207 section 4.2: what came before the handshake counts for
  // nothing after it, the client's pipelined input above all (sent in
  // clear, anyone on the path could have added to it): the conversation
  // starts over as after the greeting. The 220 goes out in clear, the
  // socket's next bytes are the handshake's.
  void StartTls() {
    std::shared_ptr<platform::TlsCredentials> tls = server_.Tls();
    const char* refusal = !tls                                             ? kUnknownCommand
                          : socket_->TlsStarted()                          ? kTlsActive
                          : !IsBareCommand(Rec().pendingInput, "STARTTLS") ? kTlsWithParameters
                          : !Rec().greeted                                 ? kBadSequence
                                                                           : nullptr;
    if (refusal != nullptr) {
      ReplyAndClear(refusal);
      return;
    }
    ReplyAndClear(kReadyForTls);
    ConnectionRecord& rec = Rec();
    rec.greeted = false;
    rec.heloName.clear();
    rec.extended = false;
    rec.sizeLimit = 0;
    rec.authUser.clear();
    rec.authName.clear();
    SetState(SmtpState::Commands);
    if (std::shared_ptr<IncomingMessage> message = std::exchange(rec.incoming, nullptr)) {
      server_.RunFileWork(Lane(), [message] { message->Drop(); }, {});
    }
    if (!socket_->StartTls(tls)) {
      Log("STARTTLS: cannot start TLS for " + rec.peerAddress);
      Close();
    }
  }
  void Noop() { ReplyAndClear(kNoop); }

  // RFC 4954 section 4: PLAIN (RFC 4616) with or without its initial
  // response, and LOGIN; where AUTH is not a command it is unknown, as ever.
  void Auth() {
    ConnectionRecord& rec = Rec();
    const char* refusal = !AuthKnown()              ? kUnknownCommand
                          : !rec.greeted            ? kBadSequence
                          : !socket_->TlsStarted()  ? kAuthNeedsTls
                          : Authenticated()         ? kAuthRepeated
                          : rec.incoming != nullptr ? kAuthInTransaction
                                                    : nullptr;
    if (refusal != nullptr) {
      ReplyAndClear(refusal);
      return;
    }
    AuthCommand auth = ReadAuthCommand(rec.pendingInput);
    rec.pendingInput.clear();
    if (auth.mechanism == "PLAIN") {
      if (auth.hasInitial) {
        TakeResponse(SmtpState::AuthPlain, auth.initial);
        return;
      }
      SetState(SmtpState::AuthPlain);
      Reply(kAuthContinue);
    } else if (auth.mechanism == "LOGIN") {
      if (auth.hasInitial) {
        TakeResponse(SmtpState::AuthLoginName, auth.initial);
        return;
      }
      SetState(SmtpState::AuthLoginName);
      Reply(kAskUserName);
    } else {
      Reply(kAuthMechanism);
    }
  }

  void AuthResponse() {
    std::string line(WithoutLineEnd(Rec().pendingInput.substr(0, Rec().pendingInput.find('\n') + 1)));
    Rec().pendingInput.clear();
    TakeResponse(State(), line);
  }

  // One response of the exchange in `step`: "*" cancels it (RFC 4954
  // section 4), anything but base64 ends it with a 501.
  void TakeResponse(SmtpState step, const std::string& response) {
    ConnectionRecord& rec = Rec();
    std::string decoded;
    if (response == "*" || !DecodeBase64(response, decoded)) {
      EndAuthExchange();
      Reply(response == "*" ? kAuthCancelled : kAuthNotBase64);
      return;
    }
    if (step == SmtpState::AuthLoginName) {
      rec.authName = decoded;
      SetState(SmtpState::AuthLoginPassword);
      Reply(kAskPassword);
      return;
    }
    std::string name = std::exchange(rec.authName, {});
    EndAuthExchange();
    if (step == SmtpState::AuthLoginPassword) {
      CheckLogin(name, decoded);
      return;
    }
    PlainCredentials plain;
    // RFC 4616 section 2: an authorization identity other than the
    // account's own would be acting for someone else; it is not offered.
    bool usable = ReadPlainResponse(decoded, plain) &&
                  (plain.authzid.empty() || platform::EqualsIgnoreCase(plain.authzid, plain.authcid));
    CheckLogin(usable ? plain.authcid : std::string(), plain.password);
  }

  void EndAuthExchange() {
    Rec().authName.clear();
    if (IsAuthResponseState(State())) SetState(SmtpState::Commands);
  }

  // The answer waits out the peer address's slowdown and then the check
  // off the window thread; what the client sends meanwhile is held.
  void CheckLogin(const std::string& name, const std::string& password) {
    HoldInput();
    AnswerLoginAttempt(server_, Rec().socket, Rec().peerAddress, [&server = server_, name, password](int index) {
      SmtpSession session(server, server.Connection(index).socket.get(), index);
      session.CheckPasswordOf(name, password);
    });
  }

  // Accounts as POP3 finds them: the upper-cased name, its last line.
  void CheckPasswordOf(const std::string& name, const std::string& password) {
    std::string upper = platform::ToUpperAscii(name);
    const UserRecord* account = nullptr;
    for (const UserRecord& user : server_.Users()) {
      if (!upper.empty() && user.userName == upper) account = &user;
    }
    if (account == nullptr) {
      LoginFailed("SMTP login failed, no such user: " + name);
      Resume();
      return;
    }
    server_.CheckPassword(account->passwordHash, password,
                          [&server = server_, weak = Weak(), user = account->userName, hash = account->passwordHash,
                           password](bool matches) {
                            AnswerIfConnected(server, weak, [&](SmtpSession& session) {
                              session.LoginChecked(matches, user, hash, password);
                              session.Resume();
                            });
                          });
  }

  void LoginChecked(bool matches, const std::string& user, const std::string& hash, const std::string& password) {
    if (!matches) {
      LoginFailed("SMTP login failed, wrong password for user " + user);
      return;
    }
    Rec().authUser = user;
    Log("SMTP login: " + user + " from " + Rec().peerAddress);
    Reply(kAuthOk);
    UpgradePasswordHash(server_, user, hash, password);
  }

  void LoginFailed(const std::string& text) {
    Log(text + " from " + Rec().peerAddress);
    CountFailedLogin(server_, Rec().peerAddress);
    Reply(kAuthFailed);
  }
  void DataWithoutRecipients() { ReplyAndClear(kBadSequence); }

  // RFC 5321 section 4.1.1.5: RSET aborts the transaction. The open
  // message's recipients must not receive the next message: its files go,
  // before the reply, so none of its lines can reach a later message.
  void Rset() {
    ConnectionRecord& rec = Rec();
    SetState(SmtpState::Commands);
    rec.pendingInput.clear();
    std::shared_ptr<IncomingMessage> message = std::exchange(rec.incoming, nullptr);
    if (!message) {
      Reply(kNoop);
      return;
    }
    AfterFileWork([message] { message->Drop(); }, [](SmtpSession& session) { session.Reply(kNoop); });
  }

  // A transaction runs from a stored MAIL FROM to the end of its data, RSET
  // or the end of the connection. Routing takes every envelope line after
  // the first sender line as a recipient: a second MAIL FROM written to the
  // same files would be an unchecked one (RFC 5321 section 4.1.4: 503).
  void MailFrom() {
    ConnectionRecord& rec = Rec();
    if (IsSubmission() && !Authenticated()) {
      ReplyAndClear(kAuthRequired);
      return;
    }
    if (HasControlBytesInLines(rec.pendingInput)) {
      ReplyAndClear(kControlBytes);
      return;
    }
    if (rec.incoming) {
      ReplyAndClear(kBadSequence);
      return;
    }
    // RFC 1870 section 6.1: a declared size beyond the limit is refused
    // before anything is stored.
    if (rec.sizeLimit != 0 && DeclaredMessageSize(rec.pendingInput) > rec.sizeLimit) {
      ReplyAndClear(kTooBig);
      return;
    }
    if (const char* refusal = RecipientRefusal(1)) {
      ReplyAndClear(refusal);  // recipient lines sent along with the command
      return;
    }
    auto message = std::make_shared<IncomingMessage>();
    auto begun = std::make_shared<bool>(false);
    auto owned = std::make_shared<bool>(true);
    std::string sender = std::exchange(rec.pendingInput, {});
    // RFC 6409 section 6.1: a logged-in client sends as its own account.
    std::vector<SenderAddress> claimed;
    if (Authenticated()) claimed.push_back(ReadSenderAddress(server_, sender.substr(0, sender.find('\n'))));
    AfterFileWork(
        [message, begun, owned, sender, claimed, account = rec.authUser] {
          *owned = claimed.empty() || AreAccountAddresses(claimed, account);
          *begun = *owned && message->Begin(sender);
        },
        [message, begun, owned](SmtpSession& session) {
          if (!*owned) {
            session.Log("Sender refused for " + session.Rec().authUser + " from " + session.Rec().peerAddress +
                        ": not an address of the account");
            session.Reply(kForgedSender);
            return;
          }
          if (!*begun) {
            session.Reply(kServerError);
            return;
          }
          session.Rec().incoming = message;
          session.Reply(kOk);
        });
  }

  // The reply refusing a line in a recipient position, or nullptr to accept
  // it. The host is read as routing will read it, so a line accepted as
  // local cannot be relayed. Without the host check, mail for other hosts
  // (and lines routing cannot read) is taken only from trusted clients, or
  // anyone could relay through this server.
  const char* LineRefusal(const std::string& line) {
    if (Authenticated()) return nullptr;  // RFC 6409 section 6: a client that logged in sends anywhere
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
    if (IsSubmission() && !Authenticated()) {
      ReplyAndClear(kAuthRequired);
      return;
    }
    if (HasControlBytesInLines(Rec().pendingInput)) {
      ReplyAndClear(kControlBytes);
      return;
    }
    if (const char* refusal = RecipientRefusal(0)) {
      ReplyAndClear(refusal);
      return;
    }
    ConnectionRecord& rec = Rec();
    std::string lines = std::exchange(rec.pendingInput, {});
    SetState(SmtpState::Recipients);
    if (!rec.incoming) {
      Reply(kServerError);  // no MAIL FROM: no envelope to take the line
      return;
    }
    auto stored = std::make_shared<bool>(false);
    AfterFileWork([message = rec.incoming, stored, lines] { *stored = message->AddRecipients(lines); },
                  [stored](SmtpSession& session) { session.Reply(*stored ? kOk : kServerError); });
  }

  void Data() {
    Reply(kEnterData);
    ConnectionRecord& rec = Rec();
    rec.pendingInput.clear();  // whatever followed DATA in the same read goes with it
    ResetEndOfDataWindow(rec.endOfDataWindow);
    rec.dataReceived = 0;
    rec.headerBlock.clear();
    rec.headerPassed = !Authenticated();  // held for its From check first
    rec.fromAddresses.clear();
    rec.dataRefusal.clear();
    if (!rec.incoming) {
      // RCPT TO without MAIL FROM: the client sends its data all the same;
      // it is dropped up to its end, then DATA may come again.
      Reply(kDataFileError);
      SetState(SmtpState::DiscardingData);
      return;
    }
    SetState(SmtpState::ReceivingData);
    // The data is read on while the file is created; should that fail, the
    // 502 follows the 354 as soon as it is known, and the rest is dropped.
    auto opened = std::make_shared<bool>(false);
    std::weak_ptr<IncomingMessage> weak_message = rec.incoming;
    server_.RunFileWork(
        Lane(), [message = rec.incoming, opened, trace = Trace()] { *opened = message->OpenData(trace); },
        [&server = server_, weak = Weak(), opened, weak_message] {
          if (*opened) return;
          AnswerIfConnected(server, weak,
                            [&weak_message](SmtpSession& session) { session.DataFileFailed(weak_message.lock()); });
        });
  }

  // The session as the Received field tells it; the message fills in the rest.
  TraceFields Trace() {
    const ConnectionRecord& rec = Rec();
    return {rec.heloName, rec.peerAddress, ServerName(),
            ProtocolName(rec.extended, socket_->TlsStarted(), Authenticated()), "", "", std::time(nullptr)};
  }

  // The data file of `message` could not be created: the client hears it
  // at once, and its data goes nowhere up to its end. The envelope stays:
  // the client may send DATA again.
  void DataFileFailed(const std::shared_ptr<IncomingMessage>& message) {
    Reply(kDataFileError);
    if (message && Rec().incoming == message && State() == SmtpState::ReceivingData) {
      SetState(SmtpState::DiscardingData);
    }
  }

  void DataBytes(std::string_view bytes) {
    ConnectionRecord& rec = Rec();
    rec.dataReceived += bytes.size();
    if (PastSizeLimit()) {
      // Nothing more of it goes to the disk; its end may be in this read.
      SetState(SmtpState::DiscardingTooBig);
      DiscardTooBigBytes(bytes);
      return;
    }
    bool ended = AdvanceEndOfDataWindow(rec.endOfDataWindow, bytes);
    std::shared_ptr<IncomingMessage> message = rec.incoming;
    std::string chunk(bytes);
    if (!rec.headerPassed && !PassHeader(chunk, ended)) return;
    if (ended) {
      if (Authenticated()) {
        CheckFromThenEnd(message, std::move(chunk));
      } else {
        EndOfData(message, std::move(chunk));
      }
      return;
    }
    // Data on its way to the disk is bounded: beyond it the client waits.
    rec.dataInFlight += chunk.size();
    if (rec.dataInFlight > kMaxDataInFlight) socket_->PauseReceive(true);
    std::size_t size = chunk.size();
    server_.RunFileWork(
        Lane(), [message, chunk = std::move(chunk)] { message->Write(chunk); },
        [&server = server_, weak = Weak(), size] {
          AnswerIfConnected(server, weak, [size](SmtpSession& session) {
            ConnectionRecord& r = session.Rec();
            r.dataInFlight -= size;
            if (r.dataInFlight <= kMaxDataInFlight) session.socket_->PauseReceive(false);
          });
        });
  }

  // The header block of a logged-in client's message is held until it
  // ends; then `chunk` becomes the whole block, with the fields RFC 6409
  // section 8 lets a submission server add, and true. False while it is
  // still held, or when it passed kMaxHeaderBlock (the message is then
  // dropped to its end, and refused).
  bool PassHeader(std::string& chunk, bool ended) {
    ConnectionRecord& rec = Rec();
    std::string& block = rec.headerBlock;
    block += chunk;
    std::size_t end = FindHeaderEnd(block);
    if (end == std::string::npos && ended) end = block.size() - 3;  // all header: it ends at the "." line
    if (end == std::string::npos || end > kMaxHeaderBlock) {
      if (end == std::string::npos && block.size() <= kMaxHeaderBlock) return false;
      std::string().swap(block);
      rec.dataRefusal = kHeaderTooLong;
      SetState(SmtpState::DiscardingTooBig);
      if (ended) RefuseTooBig({});
      return false;
    }
    std::string_view header = std::string_view(block).substr(0, end);
    rec.fromAddresses = FromAddresses(header);
    std::string added = IsSubmission() ? MissingHeaderFields(header, ServerName()) : std::string();
    chunk = block.substr(0, end) + added + block.substr(end);
    std::string().swap(block);
    rec.headerPassed = true;
    return true;
  }

  // RFC 6409 section 6.1, for the From field: checked once the message
  // is complete (aliases are read off the window thread), before it is
  // ours; a forged one is dropped with a 550 and nothing is routed.
  void CheckFromThenEnd(const std::shared_ptr<IncomingMessage>& message, std::string last) {
    ConnectionRecord& rec = Rec();
    SetState(SmtpState::Commands);
    rec.incoming.reset();
    HoldInput();
    std::vector<SenderAddress> claimed;
    for (const std::string& address : rec.fromAddresses)
      claimed.push_back(ReadSenderAddress(server_, "<" + address + ">"));
    auto owned = std::make_shared<bool>(false);
    server_.RunFileWork(
        Lane(), [owned, claimed, account = rec.authUser] { *owned = AreAccountAddresses(claimed, account); },
        [&server = server_, weak = Weak(), owned, message, last = std::move(last)] {
          AnswerIfConnected(server, weak, [&](SmtpSession& session) {
            if (*owned) {
              session.EndOfData(message, last);
              return;
            }
            session.Log("Message refused for " + session.Rec().authUser + " from " + session.Rec().peerAddress +
                        ": its From header is not an address of the account");
            session.AfterFileWork([message] { message->Drop(); },
                                  [](SmtpSession& refused) { refused.Reply(kForgedFrom); });
          });
        });
  }

  // After the 502 nothing is stored, so the end of the data may be found
  // anywhere in a read: what follows it is the client's next commands (a
  // client that sends QUIT with the final "." would otherwise wait for ever).
  void DiscardBytes(std::string_view bytes) {
    ConnectionRecord& rec = Rec();
    std::size_t end = FindEndOfData(rec.endOfDataWindow, bytes);
    if (end == std::string_view::npos) return;
    SetState(SmtpState::Recipients);  // the 502 already answered this message
    if (end < bytes.size()) TakeCommandBytes(bytes.substr(end));
  }

  // The message is what came before the final "." line: the received
  // bytes but its last three. HELO sessions have no limit.
  bool PastSizeLimit() {
    const ConnectionRecord& rec = Rec();
    return rec.sizeLimit != 0 && rec.dataReceived > rec.sizeLimit + 3;
  }

  void DiscardTooBigBytes(std::string_view bytes) {
    std::size_t end = FindEndOfData(Rec().endOfDataWindow, bytes);
    if (end != std::string_view::npos) RefuseTooBig(bytes.substr(end));
  }

  // RFC 1870 section 6.3: the 552 ends the transaction; its files go
  // first, behind the pieces already written. `rest`: the client's next
  // commands, taken after the reply.
  void RefuseTooBig(std::string_view rest) {
    SetState(SmtpState::Commands);
    std::shared_ptr<IncomingMessage> message = std::exchange(Rec().incoming, nullptr);
    AfterFileWork(
        [message] {
          if (message) message->Drop();
        },
        [refusal = std::exchange(Rec().dataRefusal, {})](SmtpSession& session) {
          session.Reply(refusal.empty() ? kTooBig : refusal);
        });
    if (!rest.empty()) TakeCommandBytes(rest);
  }

  // RFC 5321 section 6.1: once "250 OK" is sent the message is ours, so it
  // must be on stable storage first: data, envelope and the spool folder.
  // The commit stage flushes them together with other connections' mail;
  // this connection waits for its answer, the window thread does not.
  void EndOfData(const std::shared_ptr<IncomingMessage>& message, std::string last) {
    ConnectionRecord& rec = Rec();
    std::string base = message->base();
    SetState(SmtpState::Commands);
    rec.incoming.reset();
    HoldInput();
    // Complete in the spool but not yet ours to route: the retry at a
    // reload must leave it to this commit's answer. Its routing reads and
    // decides while the flush runs; the copies wait for the answer. The
    // mailbox copies are in place before the reply, so a client that looks
    // right after "250 OK" finds its message; their flush follows.
    std::shared_ptr<PendingRouting> routing = PrepareNewMail(
        server_, base, [&server = server_] { server.LogMessage("Returned from data command..."); },
        [&server = server_, weak = Weak()] {
          AnswerIfConnected(server, weak, [](SmtpSession& session) {
            session.Reply(kOk);
            session.Resume();
          });
        },
        message->envelope());
    auto written = std::make_shared<bool>(false);
    auto looped = std::make_shared<bool>(false);
    server_.RunFileWork(
        Lane(),
        [&server = server_, message, written, looped, base, weak = Weak(), routing, last = std::move(last)] {
          message->Write(last);
          *written = message->Finish();
          // A message in a loop is refused before it is ours: the 554
          // tells the sending server, no report goes anywhere.
          if (*written && message->Looped()) {
            *looped = true;
            message->Drop();
            return;
          }
          // Straight from here to the commit stage: the flush can start
          // before the window thread has heard of the end.
          if (*written) {
            server.CommitWrites({DataPath(base), HeaderPath(base)}, [&server, base, weak, routing](bool durable) {
              Settle(server, weak, routing, base, durable);
            });
          }
        },
        [&server = server_, base, message, written, looped, weak = Weak(), routing] {
          if (*looped) {
            routing->Proceed(false);
            server.LogMessage("Message " + base + " refused: more than " + std::to_string(kMaxReceivedFields) +
                              " Received header fields, mail loop");
            AnswerIfConnected(server, weak, [](SmtpSession& session) {
              session.Reply(kMailLoop);
              session.Resume();
            });
            return;
          }
          if (!message->DataOpened()) {
            // It ended before the 502 for its data file was out: that was
            // the answer, and the message is open again as after a 502.
            routing->Proceed(false);
            AnswerIfConnected(server, weak, [&message](SmtpSession& session) { session.Reopen(message); });
            return;
          }
          if (!*written) Settle(server, weak, routing, base, false);
        });
  }

  void Reopen(const std::shared_ptr<IncomingMessage>& message) {
    Rec().incoming = message;
    SetState(SmtpState::Recipients);
    Resume();
  }

  // The commit stage's answer for the end of a message. Durable: its
  // routing (prepared meanwhile) places the copies, and the 250 follows
  // them, when the client is still there; the message is ours all the same
  // if it left, as after a restart. Refused: its files go, and a client
  // still there hears of it once nothing of the message is left.
  static void Settle(ServerContext& server, const std::weak_ptr<CClientSocket>& weak,
                     const std::shared_ptr<PendingRouting>& routing, const std::string& base, bool durable) {
    routing->Proceed(durable);
    if (durable) return;
    server.LogMessage("Could not store message " + base + ".in: write to the spool failed, message refused");
    bool answered = false;
    AnswerIfConnected(server, weak, [&](SmtpSession& session) {
      answered = true;
      session.AfterFileWork([base] { RemoveMessageFiles(base); },
                            [](SmtpSession& refused) { refused.Reply(kNoStorage); });
    });
    if (!answered) server.RunFileWork(std::hash<std::string>{}(base), [base] { RemoveMessageFiles(base); }, {});
  }

  // Files of an unfinished message stay in the spool.
  void Quit() {
    Reply(kClosing);
    Close();
  }
};

}  // namespace

void ProcessSmtpRead(ServerContext& server, CClientSocket* socket, int index) {
  SmtpSession(server, socket, index).OnRead();
}
