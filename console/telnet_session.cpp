// The Telnet console: a line dialogue with server-side echo, a login with the
// accounts of popusers.ini and the right "T", and a table of commands, those
// that change or reveal the server needing the right "O". One read per call;
// each console state has one handler, each command one function. File
// changes run off the window thread; what the client types meanwhile is
// held until their answer is out.
#include "console/telnet_session.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "console/console_listings.h"
#include "console/log_tap.h"
#include "console/telnet_input.h"
#include "core/line_session.h"
#include "core/log.h"
#include "core/login_delay.h"
#include "core/password_hash.h"
#include "core/settings.h"
#include "core/user_file.h"
#include "core/version.h"
#include "platform/ascii.h"
#include "platform/window_thread.h"

namespace {

enum ConsoleState {
  kLoginName = 0,
  kPassword = 1,
  kCommand = 2,
  kNewAccount = 3,
  kLogDisplay = 4,
  kDeleteName = 5,
  kReadSettingName = 6,
  kChangeSettingName = 7,
  kChangeSettingValue = 8,
};

// Where a multi-line command is (ConnectionRecord::dialogueStep): the steps
// of useradd, and kAskedName also while userdel asks for its name.
enum DialogueStep {
  kNoDialogue = 0,
  kAskedName = 1,
  kAskedPassword = 2,
  kAskedRepeat = 3,
  kAskedFlags = 4,
  kAskedConfirmation = 5,
};

constexpr char kPrompt[] = "\r\n> ";
constexpr char kDenied[] = "\r\nAccess denied\r\n> ";
constexpr char kMotdFile[] = "telnet\\motd.txt";
constexpr char kHelpFile[] = "telnet\\help.txt";
// As the command line refuses a name the file holds in any letter case.
constexpr char kUserExists[] = "\r\nUser already exists\r\n> ";

class TelnetSession;
using Handler = void (TelnetSession::*)();

struct ConsoleCommand {
  const char* word;    // the whole line, ignoring case
  bool operatorOnly;   // needs the right "O"
  bool takesArgument;  // "word NAME": the rest of the line is the argument
  Handler handler;
};

std::string TrimBlanks(const std::string& text) {
  std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

bool HoldsLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Sealed settings are never shown, whatever the letter case of the name.
bool IsSecretName(const std::string& name) { return platform::IsSecretSettingName(TrimBlanks(name)); }

class TelnetSession : LineSession {
 public:
  using LineSession::LineSession;

  void OnRead() {
    char buf[1024];
    std::string_view read = ReceiveInto(buf);
    if (read.empty()) return;
    ConnectionRecord& rec = Rec();
    TelnetInputStep step = TakeTelnetRead(rec.pendingInput, read, rec.noEcho != 0);
    if (!step.echo.empty()) Send(step.echo);
    if (step.kind != TelnetInputStep::Line) return;
    if (InputHeld()) {
      // Taken in order once the answer being waited for is out.
      rec.heldLines.push_back(std::move(step.line));
      NoteHeldInput(HeldBytes());
      return;
    }
    OnLine(step.line);
  }

  // The answer that held the input is out: the lines that came meanwhile
  // are taken now, until one of them holds the input again or ends the
  // connection.
  void Resume() {
    ReleaseInput();
    while (!InputHeld() && !Rec().heldLines.empty()) {
      std::string line = std::move(Rec().heldLines.front());
      Rec().heldLines.erase(Rec().heldLines.begin());
      std::shared_ptr<CClientSocket> keep = Rec().socket;
      OnLine(line);
      index_ = server_.FindConnection(keep.get());
      if (index_ < 0) return;
    }
  }

 private:
  static const std::vector<ConsoleCommand>& Commands();

  bool IsOperator() { return server_.UserHasFlag(Rec().loginName, 'O'); }
  // What the held lines cost, each with its string's own size, so that a
  // flood of empty lines is bounded too.
  std::size_t HeldBytes() {
    std::size_t bytes = 0;
    for (const std::string& line : Rec().heldLines) bytes += sizeof line + line.size();
    return bytes;
  }
  // The one place the console's state and dialogue step change.
  void Enter(ConsoleState state, DialogueStep step = kNoDialogue) {
    Rec().state = state;
    Rec().dialogueStep = step;
  }

  void OnLine(const std::string& line) {
    line_ = line;
    switch (Rec().state) {
      case kLoginName: return TakeLoginName();
      case kPassword: return TakePassword();
      case kCommand: return TakeCommand();
      case kNewAccount: return TakeNewAccount();
      case kLogDisplay: return EndLogDisplay();
      case kDeleteName: return TakeDeleteName();
      case kReadSettingName: return ShowSetting();
      case kChangeSettingName: return TakeSettingName();
      case kChangeSettingValue: return TakeSettingValue();
      default: std::abort();  // only this file sets the state
    }
  }

  // Runs `then` on the window thread once a file change is done, as a
  // session of the connection if it is still open; input waits meanwhile.
  // `then` gets the session, or nullptr when the connection has ended, and
  // the answer's arguments.
  template <typename... Args, typename Fn>
  std::function<void(Args...)> AfterChange(Fn then) {
    HoldInput();
    return
        [&server = server_, weak = std::weak_ptr<CClientSocket>(Rec().socket), then = std::move(then)](Args... args) {
          std::shared_ptr<CClientSocket> socket = weak.lock();
          int index = socket ? server.FindConnection(socket.get()) : -1;
          TelnetSession open(server, socket.get(), index);
          TelnetSession* session = index >= 0 ? &open : nullptr;
          then(session, args...);
          if (session != nullptr) session->Resume();
        };
  }

  // --- login ---
  void TakeLoginName() {
    Rec().loginName = platform::ToUpperAscii(line_);
    Send("\r\npassword:");
    Rec().noEcho = 1;
    Enter(kPassword);
  }
  // The answer waits while the peer address is slowed by failed logins,
  // then for the check of the password off the window thread.
  void TakePassword() {
    ConnectionRecord& rec = Rec();
    HoldInput();
    AnswerLoginAttempt(server_, rec.socket, rec.peerAddress, [&server = server_, password = line_](int index) {
      TelnetSession session(server, server.Connection(index).socket.get(), index);
      session.line_ = password;
      session.CheckPassword();
    });
  }
  void CheckPassword() {
    ConnectionRecord& rec = Rec();
    const UserRecord* account = nullptr;
    for (const UserRecord& user : server_.Users()) {
      if (user.userName == rec.loginName) account = &user;  // the last one of that name
    }
    if (account == nullptr || !server_.UserHasFlag(rec.loginName, 'T')) {
      // Cleared with the answer: keys typed while a slowed login waits stay unseen.
      rec.noEcho = 0;
      Log("Telnet login incorrect: User:" + rec.loginName + " from " + rec.peerAddress);
      Send("\r\nI dont know you. Bye bye.");
      CountFailedLogin(server_, rec.peerAddress);
      Close();
      return;
    }
    CheckLoginPassword(server_, rec.socket, rec.peerAddress, rec.loginName, account->passwordHash, line_,
                       [&server = server_](int index, bool matches) {
                         TelnetSession session(server, server.Connection(index).socket.get(), index);
                         if (session.AnswerPassword(matches)) session.Resume();
                       });
  }
  // False when the connection ended.
  bool AnswerPassword(bool matches) {
    ConnectionRecord& rec = Rec();
    rec.noEcho = 0;
    if (!matches) {
      Send("\r\nWrong password.\r\nTry again");
      Log("Telnet login incorrect (wrong password): " + rec.loginName + " from " + rec.peerAddress);
      CountFailedLogin(server_, rec.peerAddress);
      Close();
      return false;
    }
    Send("\r\n");
    SendMotd();
    Send(kPrompt);
    Enter(kCommand);
    Log("Telnet login: " + rec.loginName + " from " + rec.peerAddress);
    return true;
  }
  void SendMotd() {
    std::string text;
    if (!ReadConsoleFile(kMotdFile, text)) {
      Log("Couldn't read telnet motd from telnet\\motd.txt");
      return;
    }
    Send(text);
  }

  // --- commands (state 2) ---
  void TakeCommand() {
    for (const ConsoleCommand& c : Commands()) {
      if (c.takesArgument) {
        std::size_t n = std::char_traits<char>::length(c.word);
        if (line_.size() <= n || line_[n] != ' ' || !platform::EqualsIgnoreCase(line_.substr(0, n), c.word)) {
          continue;
        }
        argument_ = TrimBlanks(line_.substr(n + 1));
      } else if (!platform::EqualsIgnoreCase(line_, c.word)) {
        continue;
      }
      if (c.operatorOnly && !IsOperator()) {
        Send(kDenied);
        return;
      }
      (this->*c.handler)();
      return;
    }
    Send("\r\nUnknown command, try \"help\"\r\n> ");
  }

  void UserList() { Send(UserListText(server_.Users())); }
  void Version() {
    Send(std::string("\r\nLarkpost version: ") + kVersionText + "\r\n");
    Send(kPrompt);
  }
  void Help() {
    Send("\r\n");
    std::string text;
    if (ReadConsoleFile(kHelpFile, text)) {
      Send(text);
    } else {
      Log("Couldn't read telnet help file");
      Send("Couldn't read telnet help file\r\n");
    }
    Send(kPrompt);
  }
  void Exit() {
    Send("\r\nBye bye!\r\n");
    Close();
  }
  void ListMail() { Send(MailListText(Rec().loginName)); }
  void Status() { Send(StatusText(server_)); }
  void Restart() {
    Send("\r\nLets hope we run as service!\r\n");
    Log("Server stop asked for from the console by " + Rec().loginName + " from " + Rec().peerAddress);
    server_.StopServer();
  }
  void GetReg() {
    Send("\r\nKeyname:");
    Enter(kReadSettingName);
  }
  void SetReg() {
    Send("\r\nKeyname:");
    Enter(kChangeSettingName);
  }
  void FwdList() { Send(AliasListText()); }
  void Logger() {
    Send(
        "\r\nLogging to your screen - Press enter to abort\r\n"
        "----------------------------------------------------\r\n");
    Rec().logDisplay = 1;
    Enter(kLogDisplay);
    StartLogTap(server_, Rec().socket);
  }
  void Clear() {
    Send("\x1b[0;37;40m\x1b[2J");
    Send(kPrompt);
  }
  void UserAdd() {
    Send("\r\nCreating a new user\r\nPOP3 login name:");
    Enter(kNewAccount, kAskedName);
  }
  void UserDel() {
    Send("\r\nDeleting a user\r\nUsername to delete:");
    Enter(kDeleteName, kAskedName);
  }
  void Motd() {
    Send("\r\n");
    SendMotd();
    Send(kPrompt);
  }
  void Queue() { Send(RelayQueueText(server_.RelayQueue())); }
  void Flush() {
    int queued = server_.FlushRelayQueue();
    Log("Relay queue flushed from the console by " + Rec().loginName);
    Send("\r\n" + std::to_string(queued) + " queued messages are due now" + kPrompt);
  }
  void DelQueued() {
    switch (server_.GiveUpRelayMessage(argument_)) {
      case RelayGiveUp::Started:
        Log("Relay " + argument_ + ": deleted from the queue from the console by " + Rec().loginName);
        Send("\r\nGiving up " + argument_ + "; its sender gets a failure report" + kPrompt);
        return;
      case RelayGiveUp::NotQueued: Send("\r\nNo queued message " + argument_ + kPrompt); return;
      case RelayGiveUp::InDelivery:
        Send("\r\n" + argument_ + " is being delivered right now; try again in a moment" + kPrompt);
        return;
    }
  }
  void DelQueuedUsage() { Send(std::string("\r\nUsage: delq NAME (the names are those \"queue\" shows)") + kPrompt); }

  // --- the new-account dialogue (state 3) ---
  void BackToCommands(const std::string& text) {
    ConnectionRecord& rec = Rec();
    Enter(kCommand);
    rec.noEcho = 0;
    // No password stays in the record longer than the dialogue.
    rec.dialoguePassword.clear();
    rec.dialogueRepeat.clear();
    if (!text.empty()) Send(text);
  }
  void TakeNewAccount() {
    if (!IsOperator()) {
      Send(kDenied);
      return;
    }
    ConnectionRecord& rec = Rec();
    switch (rec.dialogueStep) {
      case kAskedName:
        // The name becomes a mailbox folder and a field of popusers.ini.
        if (!IsPlainFolderName(line_) || !IsStorableUserField(line_)) {
          BackToCommands(
              "\r\nThat cannot be an account name: it must not be empty, \".\" or \"..\", nor hold '/', '\\', "
              "';' or control characters.\r\nAborted.\r\n> ");
          return;
        }
        // One account per name in any letter case: a second line would
        // let the new password open the existing mailbox.
        if (server_.FindUser(line_) != nullptr) {
          BackToCommands(kUserExists);
          return;
        }
        rec.dialogueName = line_;
        Send("\r\nPassword:");
        rec.noEcho = 1;
        Enter(kNewAccount, kAskedPassword);
        return;
      case kAskedPassword:
        rec.dialoguePassword = line_;
        Send("\r\nConfirm password:");
        Enter(kNewAccount, kAskedRepeat);
        return;
      case kAskedRepeat:
        rec.dialogueRepeat = line_;
        rec.noEcho = 0;
        if (rec.dialogueRepeat != rec.dialoguePassword) {
          BackToCommands("\r\nThe entered passwords are not the same.\r\nAborted.\r\n> ");
          return;
        }
        Send("\r\nFlags:");
        Enter(kNewAccount, kAskedFlags);
        return;
      case kAskedFlags:
        if (!IsStorableUserField(line_)) {
          BackToCommands("\r\nFlags must not hold ';', CR, LF or NUL.\r\nAborted.\r\n> ");
          return;
        }
        if (!IsStorableUserRecord(NewAccount(line_))) {
          BackToCommands("\r\nName and flags are too long to be stored.\r\nAborted.\r\n> ");
          return;
        }
        rec.dialogueFlags = line_;
        Send("\r\nType \"add\" to accept the user, or press enter to abort\r\n");
        Enter(kNewAccount, kAskedConfirmation);
        return;
      case kAskedConfirmation: ConfirmNewAccount(); return;
      default: std::abort();  // only this file sets the step
    }
  }
  // The account as it will be stored, with a stand-in of the stored hash's
  // length: the hash itself is made off the window thread at "add".
  UserRecord NewAccount(const std::string& flags) {
    UserRecord user;
    user.userName = Rec().dialogueName;  // as typed; the next load upper-cases it
    user.passwordHash = std::string(NewPasswordHashLength(), 'x');
    user.flags = flags;
    return user;
  }
  void ConfirmNewAccount() {
    if (line_ != "add") {
      BackToCommands(std::string("\r\nAdding of user aborted") + kPrompt);
      return;
    }
    auto user = std::make_shared<UserRecord>(NewAccount(Rec().dialogueFlags));
    std::string password = Rec().dialoguePassword;
    BackToCommands("");
    std::string by = Rec().loginName;
    auto answer = AfterChange<UserFileEditResult>(
        [&server = server_, user, by](TelnetSession* session, UserFileEditResult result) {
          bool written = result == UserFileEditResult::Written;
          if (written) {
            // The table follows the file, so it never holds an account that the
            // next load would not find.
            server.EditableUsers().push_back(*user);
            server.LogMessage("Account " + user->userName + " added from the console by " + by);
          }
          if (!session) return;
          if (written) {
            session->Send(std::string("\r\nUser added") + kPrompt);
          } else if (result == UserFileEditResult::Unchanged) {
            session->Send(kUserExists);  // added meanwhile, by another writer
          } else {
            session->Send(std::string("\r\nCould not write popusers.ini; the user was not added") + kPrompt);
          }
        });
    server_.HashNewPassword(std::move(password), [&server = server_, user, answer](std::string hash) {
      user->passwordHash = std::move(hash);
      server.ChangeUserFile([account = *user](UserFileLines& lines) { return AppendNewAccount(lines, account); },
                            answer);
    });
  }

  // --- deleting an account (state 5) ---
  void TakeDeleteName() {
    if (!IsOperator()) {
      Send(kDenied);
      return;
    }
    ConnectionRecord& rec = Rec();
    Enter(kCommand);
    if (platform::EqualsIgnoreCase(line_, rec.loginName)) {
      Send("\r\nYou can't delete youself\r\n> ");
      return;
    }
    Send("\r\nDeleting user " + line_ + "...");
    std::string name = line_, by = rec.loginName;
    auto answer = AfterChange<UserFileEditResult>(
        [&server = server_, name, by](TelnetSession* session, UserFileEditResult result) {
          bool ok = result == UserFileEditResult::Written || result == UserFileEditResult::Unchanged;
          if (ok) {
            UserTable& users = server.EditableUsers();
            for (auto it = users.begin(); it != users.end(); ++it) {
              if (platform::EqualsIgnoreCase(it->userName, name)) {
                users.erase(it);
                server.LogMessage("Account " + name + " deleted from the console by " + by);
                break;
              }
            }
          }
          if (session)
            session->Send(ok ? std::string("\r\n> ") : "\r\nCould not write popusers.ini; nothing was deleted\r\n> ");
        });
    server_.ChangeUserFile([name](UserFileLines& lines) { return RemoveFirstAccount(lines, name); }, answer);
  }

  // --- settings (states 6 to 8) ---
  std::string ShownValue(const std::string& name) {
    return IsSecretName(name) ? std::string() : ReadServerSetting(name);
  }
  void ShowSetting() {
    Send("\r\nCurrent value:" + ShownValue(line_) + "\r\n> ");
    Enter(kCommand);
  }
  void TakeSettingName() {
    ConnectionRecord& rec = Rec();
    rec.dialogueName = line_;
    Send("\r\nCurrent value:" + ShownValue(line_) + "\r\nNew Value: ");
    // A secret is typed without echo, as a password is.
    if (IsSecretName(line_)) rec.noEcho = 1;
    Enter(kChangeSettingValue);
  }
  void TakeSettingValue() {
    ConnectionRecord& rec = Rec();
    rec.noEcho = 0;
    Enter(kCommand);
    if (HoldsLineBreakOrNul(line_)) {
      Send("\r\nValue not set: a value must not hold CR, LF or NUL\r\n> ");
      return;
    }
    auto stored = std::make_shared<bool>(false);
    std::string name = rec.dialogueName, by = rec.loginName;
    std::function<void()> answer = AfterChange<>([&server = server_, stored, name, by](TelnetSession* session) {
      if (*stored) server.LogMessage("Setting " + name + " changed from the console by " + by);
      if (session) {
        session->Send(*stored ? "\r\nNew value set\r\n> "
                              : "\r\nValue not set: the name cannot be stored, or registry.ini could not be "
                                "written\r\n> ");
      }
    });
    // The settings file is rewritten and flushed: not on the window thread.
    // LogFile, changed here, applies to the next lines (the log reads its
    // setting again rather than per line).
    platform::RunInBackground(
        [stored, name, value = line_] {
          *stored = WriteSetting(kSettingsKey, name, value);
          if (*stored) ReadLogSettings();
        },
        std::move(answer));
  }

  // --- the log display (state 4) ---
  void EndLogDisplay() {
    ConnectionRecord& rec = Rec();
    rec.logDisplay = 0;
    StopLogTap(socket_);
    Send("\r\nLogging output stopped\r\n> ");
    Enter(kCommand);
  }

  std::string line_;      // the line being handled, without its line end
  std::string argument_;  // of a command that takes one
};

const std::vector<ConsoleCommand>& TelnetSession::Commands() {
  // Tried in this order.
  static const std::vector<ConsoleCommand> commands = {
      {"userlist", true, false, &TelnetSession::UserList},  {"version", false, false, &TelnetSession::Version},
      {"help", false, false, &TelnetSession::Help},         {"exit", false, false, &TelnetSession::Exit},
      {"listmail", false, false, &TelnetSession::ListMail}, {"status", true, false, &TelnetSession::Status},
      {"restart", true, false, &TelnetSession::Restart},    {"getreg", true, false, &TelnetSession::GetReg},
      {"setreg", true, false, &TelnetSession::SetReg},      {"fwdlist", true, false, &TelnetSession::FwdList},
      {"logger", true, false, &TelnetSession::Logger},      {"clear", false, false, &TelnetSession::Clear},
      {"cls", false, false, &TelnetSession::Clear},         {"useradd", true, false, &TelnetSession::UserAdd},
      {"userdel", true, false, &TelnetSession::UserDel},    {"motd", false, false, &TelnetSession::Motd},
      {"queue", true, false, &TelnetSession::Queue},        {"flush", true, false, &TelnetSession::Flush},
      {"delq", true, true, &TelnetSession::DelQueued},      {"delq", true, false, &TelnetSession::DelQueuedUsage},
  };
  return commands;
}

}  // namespace

void ProcessTelnetRead(ServerContext& server, CClientSocket* socket, int index) {
  TelnetSession(server, socket, index).OnRead();
}
