// popusers.ini as lines, and its locked rewrite.
#include "core/user_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string_view>
#include <utility>

#include "core/line_end.h"
#include "platform/ascii.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/text_file.h"

namespace {

// A stored field without its enclosing quotes (no escaping exists).
std::string Unquote(const std::string& token) {
  return token.size() < 2 ? std::string() : token.substr(1, token.size() - 2);
}

// popusers.ini opened and locked; the lock goes with the descriptor.
class UserFileLock {
 public:
  UserFileLock() = default;
  UserFileLock(const UserFileLock&) = delete;
  UserFileLock& operator=(const UserFileLock&) = delete;
  ~UserFileLock() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Blocks until this process holds the lock of the file the name shows.
  // A rewrite renames a new file over the name, so a writer that waited on
  // the old file's lock holds a lock nobody else looks at: it opens again.
  bool Take() {
    for (;;) {
      path_ = platform::ResolvePath(kUserFileName);
      fd_ = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd_ < 0) return false;
      int locked;
      do {
        locked = ::flock(fd_, LOCK_EX);
      } while (locked != 0 && errno == EINTR);
      struct stat held {};
      if (locked != 0 || ::fstat(fd_, &held) != 0) return false;
      struct stat named {};
      if (::stat(path_.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
        return true;
      }
      ::close(fd_);
      fd_ = -1;
    }
  }

  // The file's bytes as stored.
  bool Read(std::string& stored) const {
    stored.clear();
    char block[16 * 1024];
    for (;;) {
      ssize_t n = ::pread(fd_, block, sizeof block, static_cast<off_t>(stored.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      stored.append(block, static_cast<std::size_t>(n));
    }
  }

  // Replaces the file; the lock is held until this object goes.
  bool Replace(std::string_view stored) const {
    return platform::WriteFileAtomically(path_, 0600, platform::Placement::Replace, stored) ==
           platform::WriteResult::Written;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// A line as read: its text, and its bytes as stored with their line end.
struct StoredLine {
  std::string text;
  std::string stored;
};

// Stored lines end in LF; a last line without one is a line too. The text
// is what a text-mode read gives without its line end: a stored CR CR LF
// reads as CR LF, and a hand edit's CR LF or LF as LF.
std::vector<StoredLine> SplitStoredLines(const std::string& stored) {
  std::vector<StoredLine> lines;
  std::size_t pos = 0;
  while (pos < stored.size()) {
    std::size_t lf = stored.find('\n', pos);
    std::size_t end = lf == std::string::npos ? stored.size() : lf + 1;
    StoredLine line{{}, stored.substr(pos, end - pos)};
    line.text = platform::TextModeText(line.stored);
    if (!line.text.empty() && line.text.back() == '\n') {
      line.text.pop_back();
      if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
    }
    lines.push_back(std::move(line));
    pos = end;
  }
  return lines;
}

// The loader reads at most this many characters a line, CR LF included; a
// longer line would come back as other, cut records.
constexpr std::size_t kLoaderLineChars = 254;
bool FitsLoaderLine(const std::string& text) { return text.size() + 2 <= kLoaderLineChars; }

// What the loader reads back as the one line it was: no line end inside,
// no NUL, and within the loader's line with its CR LF.
bool IsStorableLineText(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos && FitsLoaderLine(text);
}

// The bytes that store the edited lines, or false when one the edit made
// is not storable.
bool StoreLines(std::vector<StoredLine> before, const UserFileLines& lines, std::string& stored) {
  // A line whose text was in the file keeps its stored bytes, a hand edit's
  // line end included; a line of equal text is as good as another.
  std::multimap<std::string, std::string> kept;
  for (StoredLine& line : before) kept.emplace(std::move(line.text), std::move(line.stored));
  stored.clear();
  for (const UserFileLine& line : lines) {
    auto old = kept.find(line.text);
    if (old != kept.end()) {
      stored += old->second;
      // A last line without line end gets one: the lines after it, and the
      // loader, which never sees an unended last line, need it.
      if (stored.back() != '\n') platform::AppendTextModeBytes(stored, "\r\n");
      kept.erase(old);
      continue;
    }
    if (!IsStorableLineText(line.text) || (line.account && !IsStorableUserRecord(*line.account))) return false;
    // The line end is written in text mode, as the file has always been.
    platform::AppendTextModeBytes(stored, line.text + "\r\n");
  }
  return true;
}

}  // namespace

std::optional<UserRecord> ParseUserLine(const std::string& line) {
  std::vector<std::string> tokens = SplitTokens(line, ";\r\n");
  // Blank lines and hand edits without all four fields name no account.
  if (tokens.size() < 4) return std::nullopt;
  UserRecord user;
  user.userName = Unquote(tokens[0]);
  user.passwordHash = Unquote(tokens[1]);
  user.flags = Unquote(tokens[2]);
  user.comment = Unquote(tokens[3]);
  return user;
}

std::string FormatUserLine(const UserRecord& user) {
  return "'" + user.userName + "';'" + user.passwordHash + "';'" + user.flags + "';'" + user.comment + "'";
}
UserFileLine MakeUserLine(const UserRecord& user) { return {FormatUserLine(user), user}; }
bool IsStorableUserField(const std::string& field) {
  return field.find_first_of(std::string(";\r\n\0", 4)) == std::string::npos;
}
bool IsStorableUserRecord(const UserRecord& user) {
  for (const std::string* field : {&user.userName, &user.passwordHash, &user.flags, &user.comment}) {
    if (!IsStorableUserField(*field)) return false;
  }
  return FitsLoaderLine(FormatUserLine(user));
}
std::size_t UserLineRoom(const UserRecord& user) {
  std::size_t used = FormatUserLine(user).size() + 2;
  return used < kLoaderLineChars ? kLoaderLineChars - used : 0;
}

UserFileEditResult EditUserFile(const std::function<bool(UserFileLines&)>& edit) {
  UserFileLock lock;
  std::string stored;
  if (!lock.Take() || !lock.Read(stored)) return UserFileEditResult::Failed;
  std::vector<StoredLine> before = SplitStoredLines(stored);
  UserFileLines lines;
  lines.reserve(before.size() + 1);
  for (const StoredLine& line : before) lines.push_back({line.text, ParseUserLine(line.text)});
  if (!edit(lines)) return UserFileEditResult::Unchanged;
  if (!StoreLines(std::move(before), lines, stored)) return UserFileEditResult::Refused;
  return lock.Replace(stored) ? UserFileEditResult::Written : UserFileEditResult::Failed;
}

bool AppendAccount(UserFileLines& lines, const UserRecord& user) {
  lines.push_back(MakeUserLine(user));
  return true;
}

namespace {

UserFileLines::iterator FirstLineNaming(UserFileLines& lines, const std::string& name) {
  return std::find_if(lines.begin(), lines.end(), [&name](const UserFileLine& line) {
    return line.account && platform::EqualsIgnoreCase(line.account->userName, name);
  });
}

}  // namespace

bool AppendNewAccount(UserFileLines& lines, const UserRecord& user) {
  return FirstLineNaming(lines, user.userName) == lines.end() && AppendAccount(lines, user);
}

bool RemoveFirstAccount(UserFileLines& lines, const std::string& name) {
  auto line = FirstLineNaming(lines, name);
  if (line == lines.end()) return false;
  lines.erase(line);
  return true;
}
