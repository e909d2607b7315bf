// The POP3 conversation (RFC 1939 command set, with this server's own reply
// texts): one read per call, a table of commands with the states that allow
// them, and one function per command. Message texts go out on a mail
// fetching thread; deletions are only marked until QUIT.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mailbox/pop3_session.h"

#include "core/command_log.h"
#include "core/line_end.h"
#include "core/line_session.h"
#include "core/login_delay.h"
#include "core/password_hash.h"
#include "core/settings.h"
#include "mailbox/mail_fetch.h"
#include "mailbox/mailbox_folder.h"
#include "platform/ascii.h"
#include "platform/paths.h"

namespace {

enum Pop3State { kNoUser = 0, kUserNamed = 1, kTransaction = 2 };
enum AllowedIn { kAnyState, kOnlyUserNamed, kOnlyTransaction };

class Pop3Session;
using Pop3Handler = void (Pop3Session::*)();

struct Pop3Command {
  const char* prefix;  // compared with the upper-cased line's first characters
  AllowedIn allowed;
  Pop3Handler handler;
};

constexpr char kBusy[] = "-ERR out of mail fetching threads, server too busy\r\n";

class Pop3Session : LineSession {
 public:
  using LineSession::LineSession;

  void OnRead() {
    char buf[1024];
    std::string_view read = ReceiveInto(buf);
    if (IsTinyRead(read)) {
      server_.DiscardDeleteMarks(socket_);
      RefuseTinyRead("pop3");
      return;
    }
    // While a login answer is held the pending input stays within the line
    // bound as ever, so it needs no further limit.
    if (Collect(read) && !InputHeld()) HandlePending();
  }

 private:
  static const std::vector<Pop3Command>& Commands();

  void HandlePending() {
    const std::string& pending = Rec().pendingInput;
    if (pending.empty() || pending.back() != '\n') return;
    line_ = pending;
    upper_ = platform::ToUpperAscii(line_);
    // No password reaches the log, not even from a line that came in the
    // same read after another command.
    server_.LogMessage("Received [" + std::to_string(index_) + "]" + CommandForLog(line_));
    Dispatch();
  }

  void Reply(const std::string& text) { Send(text); }
  void Ok(const char* text) { Reply(std::string("+OK ") + text + "\r\n"); }
  void Err(const char* text) { Reply(std::string("-ERR ") + text + "\r\n"); }

  // The argument: the line from its sixth character on, without line end.
  std::string Argument(const std::string& from) const {
    std::string text(WithoutLineEnd(from));
    return text.size() > 5 ? text.substr(5) : "";
  }
  int NumberArgument() const { return SettingNumber(Argument(line_)); }

  void Dispatch() {
    int state = Rec().state;
    for (const Pop3Command& c : Commands()) {
      if (upper_.compare(0, std::char_traits<char>::length(c.prefix), c.prefix) != 0) continue;
      if ((c.allowed == kOnlyUserNamed && state != kUserNamed) ||
          (c.allowed == kOnlyTransaction && state != kTransaction)) {
        continue;
      }
      (this->*c.handler)();
      return;
    }
    Unknown();
  }
  void Unknown() {
    Err("unknown command");
    Rec().pendingInput.clear();
  }

  // Every handler but QUIT ends by emptying the pending input.
  void Done() { Rec().pendingInput.clear(); }

  void Auth() {
    Err("AUTH not supported, use USER and PASS");
    Done();
  }
  void User() {
    Rec().loginName = Argument(upper_);
    Rec().state = kUserNamed;
    Ok("user accepted");
    Done();
  }
  void Xsender() {
    Reply("+OK\r\n");
    Done();
  }
  void Noop() {
    Reply("+OK\r\n");
    Done();
  }
  // The answer waits while the peer address is slowed, then for the check
  // of the password off the window thread; commands that arrive meanwhile
  // are answered after it, in order.
  void Pass() {
    Done();
    HoldInput();
    AnswerLoginAttempt(server_, Rec().socket, Rec().peerAddress, [&server = server_, line = line_](int index) {
      Pop3Session session(server, server.Connection(index).socket.get(), index);
      session.line_ = line;
      session.CheckPassword();
    });
  }
  void CheckPassword() {
    ConnectionRecord& rec = Rec();
    const UserRecord* account = nullptr;
    for (const UserRecord& user : server_.Users()) {
      if (user.userName == rec.loginName) account = &user;  // the last one of that name
    }
    if (account == nullptr) {
      server_.LogMessage("POP3 login failed, no such user: " + rec.loginName + " from " + rec.peerAddress);
      Err("invalid username");
      rec.state = kNoUser;
      CountFailedLogin(server_, rec.peerAddress);
      TakeHeldInput();
      return;
    }
    CheckLoginPassword(server_, rec.socket, rec.peerAddress, rec.loginName, account->passwordHash, Argument(line_),
                       [&server = server_](int index, bool matches) {
                         Pop3Session session(server, server.Connection(index).socket.get(), index);
                         session.AnswerPassword(matches);
                         session.TakeHeldInput();
                       });
  }
  void AnswerPassword(bool matches) {
    ConnectionRecord& rec = Rec();
    if (matches) {
      Ok("welcome");
      rec.state = kTransaction;
      server_.LogMessage("User login: " + rec.loginName + " from " + rec.peerAddress);
    } else {
      server_.LogMessage("Login failed, wrong password for user " + rec.loginName + " from " + rec.peerAddress);
      Err("wrong password for this user");
      rec.state = kNoUser;
      CountFailedLogin(server_, rec.peerAddress);
    }
  }
  void TakeHeldInput() {
    ReleaseInput();
    HandlePending();
  }
  void Quit() {
    // RFC 1939 section 6: the marked messages are removed, then the reply;
    // a client told "+OK" may rely on them being gone.
    for (const std::string& path : server_.TakeDeleteMarks(socket_)) RemoveMailboxMessage(path);
    Ok("closing connection");
    Close();
  }
  void Stat() {
    long long total = 0;
    std::vector<MailboxMessage> box = ListMailbox(Rec().loginName);
    for (const MailboxMessage& m : box) total += m.size;
    Reply("+OK " + std::to_string(box.size()) + " " + std::to_string(total) + "\r\n");
    Done();
  }
  void List() {
    std::string command(WithoutLineEnd(upper_));
    while (!command.empty() && command.back() == ' ') command.pop_back();
    if (command == "LIST") {
      std::vector<MailboxMessage> box = ListMailbox(Rec().loginName);
      long long total = 0;
      for (const MailboxMessage& m : box) total += m.size;
      // One send for the whole listing, however long the mailbox.
      std::string reply = "+OK " + std::to_string(box.size()) + " " + std::to_string(total) + "\r\n";
      for (std::size_t i = 0; i < box.size(); ++i) {
        reply += std::to_string(i + 1) + " " + std::to_string(box[i].size) + "\r\n";
      }
      Reply(reply + ".\r\n");
      Done();
      return;
    }
    // LIST n looks at the one message's file only: a mailbox of thousands
    // would otherwise cost a stat each for every LIST n of a client.
    SharedListing box = ListMailboxNames(Rec().loginName);
    std::string path;
    int n = NumberArgument();
    if (box->names.empty()) {
      Reply("+OK 0 0\r\n");
    } else if (MessagePath(*box, n, path)) {
      Reply("+OK " + std::to_string(n) + " " + std::to_string(StoredSize(path)) + "\r\n");
    } else {
      Err("message not found");
    }
    Done();
  }
  // RFC 2449: the capabilities, in every state. TOP and USER are the
  // commands of this server; UIDL gives the ids that "leave mail on the
  // server" clients keep; STLS while it would be taken.
  void Capa() {
    Reply(std::string("+OK Capability list follows\r\nUSER\r\nTOP\r\nUIDL\r\n") + (StlsRefusal() ? "" : "STLS\r\n") +
          "IMPLEMENTATION Larkpost\r\n.\r\n");
    Done();
  }
  // RFC 2595 section 4: STLS only before login, once, and only with a
  // certificate loaded (without one the command is unknown, as it always
  // was). nullptr: it is taken.
  const char* StlsRefusal() {
    if (!server_.Tls()) return "unknown command";
    if (socket_->TlsStarted()) return "TLS already active";
    if (Rec().state == kTransaction) return "STLS only before login";
    return nullptr;
  }
  // What came before the handshake counts for nothing after it: the input
  // sent with STLS (in clear, anyone on the path could have added to it),
  // the user named, the marks. The +OK goes out in clear, the socket's
  // next bytes are the handshake's.
  void Stls() {
    if (!server_.Tls()) {
      Unknown();
      return;
    }
    if (const char* refusal = StlsRefusal()) {
      Err(refusal);
      Done();
      return;
    }
    Ok("Begin TLS negotiation");
    Done();
    ConnectionRecord& rec = Rec();
    rec.state = kNoUser;
    rec.loginName = ConnectionRecord{}.loginName;
    server_.DiscardDeleteMarks(socket_);
    if (!socket_->StartTls(server_.Tls())) {
      server_.LogMessage("STLS: cannot start TLS for " + rec.peerAddress);
      Close();
    }
  }
  // RFC 1939 section 7: the unique id of one message or of all, numbered as
  // LIST numbers them.
  void Uidl() {
    SharedListing box = ListMailboxNames(Rec().loginName);
    std::string command(WithoutLineEnd(upper_));
    while (!command.empty() && command.back() == ' ') command.pop_back();
    if (command == "UIDL") {
      std::string reply = "+OK\r\n";
      for (std::size_t i = 0; i < box->names.size(); ++i) {
        reply += std::to_string(i + 1) + " " + UniqueId(box->names[i]) + "\r\n";
      }
      Reply(reply + ".\r\n");
    } else {
      int n = NumberArgument();
      if (n >= 1 && static_cast<std::size_t>(n) <= box->names.size()) {
        Reply("+OK " + std::to_string(n) + " " + UniqueId(box->names[static_cast<std::size_t>(n - 1)]) + "\r\n");
      } else {
        Err("message not found");
      }
    }
    Done();
  }
  // RFC 1939 section 5: RSET unmarks the messages marked as deleted.
  // Clients send it to keep what they could not store; keeping the marks
  // would delete that mail at QUIT.
  void Rset() {
    Ok("done");
    server_.DiscardDeleteMarks(socket_);
    Rec().state = kNoUser;
    Done();
  }
  // The path of message n of the mailbox as it is now; false when there is none.
  bool Find(int n, std::string& path) { return MessagePath(*ListMailboxNames(Rec().loginName), n, path); }
  void Retr() {
    std::string path;
    if (!Find(NumberArgument(), path)) {
      Err("no data found");
    } else if (MailFetchCount() >= kMailFetchSlots) {
      Reply(kBusy);
    } else {
      std::string octets = "+OK " + std::to_string(StoredSize(path)) + " octets\r\n";
      if (!StartMailFetch(server_, Rec().socket, path, false, octets, "-ERR no data found\r\n")) Reply(kBusy);
    }
    Done();
  }
  void Top() {
    std::vector<std::string> words;
    std::string text(WithoutLineEnd(line_));
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t start = text.find_first_not_of(' ', pos);
      if (start == std::string::npos) break;
      std::size_t end = text.find(' ', start);
      words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      pos = end == std::string::npos ? text.size() : end;
    }
    int count = words.size() > 2 ? std::abs(SettingNumber(words[2])) : 0;
    if (count == 0) count = 10;
    std::string path;
    if (!Find(words.size() > 1 ? SettingNumber(words[1]) : 0, path)) {
      Reply("-ERR No data found\r\n");
      Done();
      return;
    }
    // However many lines are asked for, they go out from a transfer thread,
    // so a huge count never holds the window thread or fills memory.
    std::string showing = "+OK showing " + std::to_string(count) + " lines\r\n";
    if (MailFetchCount() >= kMailFetchSlots ||
        !StartMailFetchTop(server_, Rec().socket, path, count, "-ERR No data found\r\n", showing)) {
      Reply(kBusy);
    }
    Done();
  }
  void Dele() {
    std::string path;
    if (!Find(NumberArgument(), path)) {
      Err("nothing to delete");
    } else {
      server_.MarkForDeletion(path, socket_);
      Ok("Message deleted");
    }
    Done();
  }

  std::string line_;   // the command line as received
  std::string upper_;  // its upper-cased copy
};

const std::vector<Pop3Command>& Pop3Session::Commands() {
  // Tried in this order; only the characters shown are compared.
  static const std::vector<Pop3Command> commands = {
      {"AUTH ", kAnyState, &Pop3Session::Auth},        {"USER ", kAnyState, &Pop3Session::User},
      {"XSENDER ", kAnyState, &Pop3Session::Xsender},  {"PASS ", kOnlyUserNamed, &Pop3Session::Pass},
      {"NOOP", kAnyState, &Pop3Session::Noop},         {"QUIT", kAnyState, &Pop3Session::Quit},
      {"LIST", kOnlyTransaction, &Pop3Session::List},  {"RSET", kAnyState, &Pop3Session::Rset},
      {"RETR ", kOnlyTransaction, &Pop3Session::Retr}, {"TOP ", kOnlyTransaction, &Pop3Session::Top},
      {"DELE ", kOnlyTransaction, &Pop3Session::Dele}, {"STAT", kOnlyTransaction, &Pop3Session::Stat},
      {"CAPA", kAnyState, &Pop3Session::Capa},         {"UIDL", kOnlyTransaction, &Pop3Session::Uidl},
      {"STLS", kAnyState, &Pop3Session::Stls},
  };
  return commands;
}

}  // namespace

void ProcessPop3Read(ServerContext& server, CClientSocket* socket, int index) {
  Pop3Session(server, socket, index).OnRead();
}
