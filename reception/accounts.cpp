// Account, served-host and alias files: reading, writing and the password hash.
#include "reception/accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>

#include "core/line_end.h"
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
  return platform::WriteFileAtomically("popusers.ini", 0600, platform::Placement::CreateNew, "") !=
         platform::WriteResult::Failed;
}

namespace {

constexpr const char* kUserFile = "popusers.ini";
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

// Calls fn for each line read. A read that reaches the end of the file ends
// the loop before its text is used, so a last line without line end is
// never seen: the files have always been read this way.
template <typename Fn>
void ForEachLine(platform::TextFile& file, Fn fn) {
  std::string line;
  while (file.ReadLine(line, kMaxLineChars) && !file.AtEof()) fn(line);
}

// Pieces between the delimiters; runs of delimiters give no empty pieces.
std::vector<std::string> SplitTokens(const std::string& line, const char* delimiters) {
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t start = line.find_first_not_of(delimiters, pos);
    if (start == std::string::npos) break;
    std::size_t end = line.find_first_of(delimiters, start);
    if (end == std::string::npos) end = line.size();
    tokens.push_back(line.substr(start, end - start));
    pos = end;
  }
  return tokens;
}

// A stored field without its enclosing quotes (no escaping exists).
std::string Unquote(const std::string& token) {
  return token.size() < 2 ? std::string() : token.substr(1, token.size() - 2);
}

// The line ends in CR LF before text-mode translation: CR CR LF on disk.
std::string StoredUserLine(const UserRecord& user) { return FormatUserLine(user) + "\r\n"; }

}  // namespace

bool ReadUserFile(UserTable& users, const LogFn& log) {
  users.clear();
  platform::TextFile file;
  if (!file.Open(kUserFile, platform::FileMode::Read)) return false;
  ForEachLine(file, [&](const std::string& line) {
    std::vector<std::string> tokens = SplitTokens(line, ";\r\n");
    // Blank lines and hand edits without all four fields name no account.
    if (tokens.size() < 4) return;
    UserRecord user;
    user.userName = Unquote(tokens[0]);
    user.userName = platform::ToUpperAscii(std::move(user.userName));
    user.passwordHash = Unquote(tokens[1]);
    user.flags = Unquote(tokens[2]);
    user.comment = Unquote(tokens[3]);
    // The name becomes a mailbox folder under mail/.
    if (!IsPlainFolderName(user.userName)) {
      if (log) log("Account name not usable as a folder, skipped: " + Printable(user.userName));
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

  platform::TextFile file;
  if (file.Open(kDomainFile, platform::FileMode::Read)) {
    ForEachLine(file, [&](const std::string& line) { domains.push_back(line.substr(0, line.size() - 1)); });
    file.Close();
  } else if (log) {
    log("打开 domain.ini 文件失败!");
  }

  platform::MakeFolder("mail");
  platform::MakeFolder("mail/unknown");
  for (const UserRecord& user : users) platform::MakeFolder("mail/" + platform::ToLowerAscii(user.userName));
}

bool WriteUserFile(const UserTable& users) {
  std::string text;
  for (const UserRecord& user : users) {
    if (!IsStorableUserRecord(user)) return false;
    text += StoredUserLine(user);
  }
  // Private from the first byte: no hash is ever readable by others.
  return platform::WriteFileAtomically(kUserFile, 0600, platform::Placement::Replace, platform::TextModeBytes(text)) ==
         platform::WriteResult::Written;
}

namespace {
// Whether the file's last byte is something other than LF: a hand edit
// without a final line end, onto which an appended line would be glued.
bool EndsInsideALine(const std::string& path) {
  int fd = ::open(platform::ResolvePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
  ::close(fd);
  return last != '\n';
}
}  // namespace

bool AppendUserLine(const UserRecord& user) {
  bool new_line_first = EndsInsideALine(kUserFile);
  platform::TextFile file;
  if (!file.Open(kUserFile, platform::FileMode::Append, false, true)) return false;
  bool ok = (!new_line_first || file.Write("\r\n")) && file.Write(StoredUserLine(user)) && file.Sync();
  ok = file.Close() && ok;
  return ok;
}

bool ReadAliasFile(std::vector<AliasEntry>& entries, const LogFn& log) {
  entries.clear();
  platform::TextFile file;
  if (!file.Open(kAliasFile, platform::FileMode::Read)) return false;
  ForEachLine(file, [&](std::string line) {
    // Counted with the line end as read: "ab\n" is still too short.
    if (line.size() <= 3) return;
    StripLineEnd(line);
    std::vector<std::string> words = SplitTokens(line, " \t\n\v\f\r");
    if (words.size() < 2) return;
    if (!IsPlainFolderName(words[1])) {
      if (log) log("Alias target not usable as a folder, skipped: " + Printable(words[1]));
      return;
    }
    entries.push_back(AliasEntry{words[0], words[1]});
  });
  file.Close();
  return true;
}
