// Account, served-host and alias files: reading, writing and the password hash.
#include "reception/accounts.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "core/line_end.h"
#include "core/spool.h"
#include "core/user_file.h"
#include "platform/ascii.h"
#include "platform/atomic_file.h"
#include "platform/message_box.h"
#include "platform/paths.h"
#include "platform/text_file.h"

bool FileExists(const std::string& path) { return platform::FileExists(path); }

bool EnsureDomainFile(bool tell) {
  if (FileExists("domain.ini")) return true;
  // Created whole or not at all, and never over a file that appeared meanwhile.
  std::string bytes = platform::TextModeBytes(std::string(kDefaultHostName) + "\n");
  platform::WriteResult result =
      platform::WriteFileAtomically("domain.ini", 0644, platform::Placement::CreateNew, bytes);
  if (result == platform::WriteResult::Failed) return false;
  if (tell && result == platform::WriteResult::Written) {
    std::string text = std::string("现在设定缺省的收件主机名为: ") + kDefaultHostName +
                       "\r\n\r\n即,现在的收件地址为: XXX@" + kDefaultHostName +
                       "\r\n\r\n用户可以在“系统设定”项中重新设定";
    platform::ShowMessageBox(text, "提示", platform::MsgButtons::Ok, platform::MsgAnswer::Ok);
  }
  return true;
}

bool CreateEmptyUserFile() {
  return platform::WriteFileAtomically(kUserFileName, 0600, platform::Placement::CreateNew, "") !=
         platform::WriteResult::Failed;
}

namespace {

constexpr const char* kDomainFile = "domain.ini";
constexpr const char* kAliasFile = "forward.ctl";

// The files were read with a 255-byte fgets buffer: a longer line arrives in
// pieces, each taken as a line of its own.
constexpr std::size_t kMaxLineChars = 254;

// A name as it may appear in a log line: control characters shown as '?'.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

// Calls fn for each line read, with its number. A read that reaches the end
// of the file ends the loop before its text is used, so a last line without
// line end is never seen: the files have always been read this way. A line
// longer than the reads arrives in pieces, each taken as a line of its own.
// Both are told to `problem`.
template <typename Fn>
void ForEachLine(platform::TextFile& file, const LineProblemFn& problem, Fn fn) {
  std::string line;
  int number = 1;
  bool continued = false;  // the piece before had no line end
  while (file.ReadLine(line, kMaxLineChars)) {
    if (file.AtEof()) {
      if (problem) problem(number, "has no line end, so it is never read");
      break;
    }
    const bool ended = !line.empty() && line.back() == '\n';
    if (!ended && !continued && problem) {
      problem(number, "is longer than " + std::to_string(kMaxLineChars) + " characters and is read in pieces");
    }
    fn(line, number);
    continued = !ended;
    if (ended) ++number;
  }
}

// Blank, as a line of the file with its line end.
bool IsBlankLine(const std::string& line) { return line.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

bool ReadUserFile(UserTable& users, const LogFn& log, const LineProblemFn& problem) {
  users.clear();
  platform::TextFile file;
  if (!file.Open(kUserFileName, platform::FileMode::Read)) return false;
  ForEachLine(file, problem, [&](const std::string& line, int number) {
    std::optional<UserRecord> account = ParseUserLine(line);
    if (!account) {
      if (problem && !IsBlankLine(line)) problem(number, "is not 'name';'hash';'flags';'comment'");
      return;
    }
    UserRecord user = std::move(*account);
    user.userName = platform::ToUpperAscii(std::move(user.userName));
    // The name becomes a mailbox folder under mail/.
    if (!IsPlainFolderName(user.userName)) {
      if (log) log("Account name not usable as a folder, skipped: " + Printable(user.userName));
      if (problem) problem(number, "names an account that cannot be a mailbox folder: " + Printable(user.userName));
      return;
    }
    users.push_back(std::move(user));
  });
  file.Close();
  return true;
}

void LoadAccounts(UserTable& users, DomainTable& domains, const LogFn& log) {
  users.clear();
  domains.clear();
  if (!ReadUserFile(users, log) && log) log("打开用户文件失败!");

  if (!ReadDomainFile(domains) && log) log("打开 domain.ini 文件失败!");

  platform::MakeFolder(kSpoolFolder);
  platform::MakeFolder(MailFolderPath("unknown"));
  for (const UserRecord& user : users) platform::MakeFolder(MailboxPath(user.userName));
}

bool ReadDomainFile(DomainTable& domains, const LineProblemFn& problem) {
  domains.clear();
  platform::TextFile file;
  if (!file.Open(kDomainFile, platform::FileMode::Read)) return false;
  ForEachLine(file, problem, [&](const std::string& line, int) { domains.push_back(line.substr(0, line.size() - 1)); });
  file.Close();
  return true;
}

bool WriteUserFile(const UserTable& users) {
  // Under the lock every writer takes, so no half-done edit of another is
  // overwritten, and private from the first byte.
  UserFileEditResult result = EditUserFile([&users](UserFileLines& lines) {
    lines.clear();
    for (const UserRecord& user : users) lines.push_back(MakeUserLine(user));
    return true;
  });
  return result == UserFileEditResult::Written;
}

bool ReadAliasFile(std::vector<AliasEntry>& entries, const LogFn& log, const LineProblemFn& problem) {
  entries.clear();
  platform::TextFile file;
  if (!file.Open(kAliasFile, platform::FileMode::Read)) return false;
  ForEachLine(file, problem, [&](std::string line, int number) {
    // Counted with the line end as read: "ab\n" is still too short.
    if (line.size() <= 3) return;
    StripLineEnd(line);
    std::vector<std::string> words = SplitTokens(line, " \t\n\v\f\r");
    if (words.size() < 2) {
      if (problem && !words.empty()) problem(number, "names the alias " + Printable(words[0]) + " without a target");
      return;
    }
    if (!IsPlainFolderName(words[1])) {
      if (log) log("Alias target not usable as a folder, skipped: " + Printable(words[1]));
      if (problem) problem(number, "forwards to a target that cannot be a mailbox folder: " + Printable(words[1]));
      return;
    }
    entries.push_back(AliasEntry{words[0], words[1]});
  });
  file.Close();
  return true;
}
