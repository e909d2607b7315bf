// Settings kept in registry.ini: read at every call (through a cache that
// notices any change of the file), rewritten atomically line for line.
#include "platform/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/ascii.h"
#include "platform/atomic_file.h"
#include "platform/folder_stamp.h"
#include "platform/paths.h"
#include "platform/secret_box.h"

namespace platform {
namespace {

std::mutex g_mutex;
std::string g_settings_file = "registry.ini";

// Each line as stored, with its line end ("\n" or "\r\n"; the last line of a
// file may have none), so a rewrite reproduces every untouched byte.
using Lines = std::vector<std::string>;

// The parsed file and the identity of the version it came from. A hand edit
// changes the inode (editors and our rewrites rename), the size or the
// nanosecond mtime.
struct Cache {
  bool valid = false;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  Lines lines;
} g_cache;

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The line without its line end; one CR before the LF goes too, so a file
// edited with CR LF line ends reads the same.
std::string_view Content(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  return raw;
}

bool SectionName(std::string_view raw, std::string_view& name) {
  std::string_view line = TrimBlanks(Content(raw));
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return false;
  name = line.substr(1, line.size() - 2);
  return true;
}

bool IsComment(std::string_view raw) {
  std::string_view line = TrimBlanks(Content(raw));
  return !line.empty() && line.front() == ';';
}

// "Name=text": the name is before the first '=', the text is all after it.
bool ValueLine(std::string_view raw, std::string_view& name, std::string_view& text) {
  if (IsComment(raw)) return false;
  std::string_view line = Content(raw);
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  name = TrimBlanks(line.substr(0, eq));
  text = line.substr(eq + 1);
  return true;
}

Lines SplitLines(const std::string& data) {
  Lines lines;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t lf = data.find('\n', start);
    std::size_t end = lf == std::string::npos ? data.size() : lf + 1;
    lines.emplace_back(data, start, end - start);
    start = end;
  }
  return lines;
}

bool ReadAll(int fd, std::string& out) {
  char block[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(block, static_cast<std::size_t>(n));
  }
}

enum class Load { Missing, Ok, Failed };

bool IsCachedVersion(const std::string& path, const struct stat& st) {
  const Cache& c = g_cache;
  return c.valid && c.path == path && c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
         SameTime(c.mtime, st.st_mtim) && SameTime(c.ctime, st.st_ctim);
}

// Current lines of the settings file, in the cache (valid until the next
// load); g_mutex is held. Reads that find the cached version cost one stat
// and no copy: every log line asks for a setting.
Load CurrentLines(const std::string& path, const Lines*& lines) {
  lines = &g_cache.lines;
  long long now = WallClockNs();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && IsCachedVersion(path, st)) return Load::Ok;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? Load::Missing : Load::Failed;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return Load::Failed;
  }
  if (IsCachedVersion(path, st)) {
    ::close(fd);
    return Load::Ok;
  }
  std::string data;
  bool ok = ReadAll(fd, data);
  ::close(fd);
  if (!ok) return Load::Failed;
  Cache& c = g_cache;
  c.lines = SplitLines(data);
  // A version stamped too close to now is read again next time: an edit
  // in the same clock tick would leave its times and maybe its size alike.
  c.valid = StampSettled(static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec,
                         static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec, now);
  c.path = path;
  c.dev = st.st_dev;
  c.ino = st.st_ino;
  c.size = st.st_size;
  c.mtime = st.st_mtim;
  c.ctime = st.st_ctim;
  return Load::Ok;
}

// A copy of the current lines, for a rewrite.
Load LoadLines(const std::string& path, Lines& lines) {
  const Lines* current = nullptr;
  Load state = CurrentLines(path, current);
  if (state == Load::Ok) lines = *current;
  return state;
}

// Every rewrite goes through the one atomic routine: a reader or a crash
// sees the old file or the new one, never half of one.
bool WriteLinesAtomically(const std::string& path, const Lines& lines) {
  g_cache.valid = false;
  std::string data;
  for (const std::string& line : lines) data += line;
  return WriteFileAtomically(path, 0600, Placement::Replace, data) == WriteResult::Written;
}

// Line end for a line added after lines[index]: as the nearest line above
// that has one, so a file edited with CR LF line ends stays consistent.
std::string LineEndNear(const Lines& lines, std::size_t index) {
  for (std::size_t i = index + 1; i-- > 0;) {
    if (lines[i].ends_with("\r\n")) return "\r\n";
    if (lines[i].ends_with('\n')) return "\n";
  }
  return "\n";
}

bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

void SetSettingsFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings_file = path;
  g_cache.valid = false;
}

const std::string& SettingsFile() { return g_settings_file; }

bool IsSecretSettingName(std::string_view name) {
  return EqualsIgnoreCase(name, "MapiPassword") || EqualsIgnoreCase(name, "RelayPassword");
}

bool IsSecretSetting(std::string_view keyPath, std::string_view name) {
  name = TrimBlanks(name);
  return IsSecretSettingName(name) || (EqualsIgnoreCase(keyPath, "CmcStore") && EqualsIgnoreCase(name, "Password"));
}

bool SettingsKeyExists(std::string_view keyPath) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Lines lines;
  if (LoadLines(ResolvePath(g_settings_file), lines) != Load::Ok) return false;
  std::string_view section;
  for (const std::string& line : lines) {
    if (SectionName(line, section) && EqualsIgnoreCase(section, keyPath)) return true;
  }
  return false;
}

std::string ReadSetting(std::string_view keyPath, std::string_view name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const Lines* lines = nullptr;
  if (CurrentLines(ResolvePath(g_settings_file), lines) != Load::Ok) return "";
  name = TrimBlanks(name);
  bool inside = false;
  for (const std::string& line : *lines) {
    std::string_view section, value_name, text;
    if (SectionName(line, section)) {
      inside = EqualsIgnoreCase(section, keyPath);
    } else if (inside && ValueLine(line, value_name, text) && EqualsIgnoreCase(value_name, name)) {
      if (IsSecretSetting(keyPath, name) && IsSealedSecret(text)) return OpenSecret(text).value_or("");
      return std::string(text);
    }
  }
  return "";
}

bool FindSettingsLineProblems(SettingsLineProblems& problems) {
  std::lock_guard<std::mutex> lock(g_mutex);
  problems.clear();
  const Lines* lines = nullptr;
  Load state = CurrentLines(ResolvePath(g_settings_file), lines);
  if (state != Load::Ok) return state == Load::Missing;
  std::string_view keyPath;
  bool inSection = false;
  int number = 0;
  for (const std::string& line : *lines) {
    ++number;
    std::string_view section, name, text;
    if (SectionName(line, section)) {
      keyPath = section;
      inSection = true;
    } else if (IsComment(line) || TrimBlanks(Content(line)).empty()) {
      continue;
    } else if (!ValueLine(line, name, text)) {
      problems.emplace_back(number, "is neither [section], ;comment nor Name=text");
    } else if (!inSection) {
      problems.emplace_back(number, "is a value before any [section]");
    } else if (IsSecretSetting(keyPath, name) && IsSealedSecret(text) && !OpenSecret(text)) {
      problems.emplace_back(number, "holds a sealed " + std::string(name) + " that registry.key does not open");
    }
  }
  return true;
}

bool WriteSetting(std::string_view keyPath, std::string_view name, std::string_view text) {
  name = TrimBlanks(name);
  // A line break or NUL would split the line into further settings; an '='
  // in the name would move the boundary between name and text.
  if (HasLineBreakOrNul(text) || HasLineBreakOrNul(name) || name.empty() || name.find('=') != std::string_view::npos ||
      name.front() == ';' || name.front() == '[') {
    return false;
  }
  std::string stored(text);
  if (IsSecretSetting(keyPath, name)) {
    std::optional<std::string> sealed = SealSecret(text);
    if (!sealed) return false;
    stored = std::move(*sealed);
  }

  std::lock_guard<std::mutex> lock(g_mutex);
  const std::string path = ResolvePath(g_settings_file);
  Lines lines;
  if (LoadLines(path, lines) != Load::Ok) return false;

  bool inside = false;
  bool seen_section = false;  // the first section of this key path was entered
  bool first_done = false;    // and left again
  std::size_t insert_after = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view section, value_name, old_text;
    if (SectionName(lines[i], section)) {
      if (inside) first_done = true;
      inside = EqualsIgnoreCase(section, keyPath);
      if (inside && !seen_section) {
        seen_section = true;
        insert_after = i;
      }
    } else if (inside && ValueLine(lines[i], value_name, old_text)) {
      if (EqualsIgnoreCase(value_name, name)) {
        if (old_text == stored) return true;
        std::string_view content = Content(lines[i]);
        std::string replaced(content.substr(0, content.find('=') + 1));
        replaced += stored;
        replaced += std::string_view(lines[i]).substr(content.size());  // CR and LF as they were
        lines[i] = std::move(replaced);
        return WriteLinesAtomically(path, lines);
      }
      if (!first_done) insert_after = i;
    }
  }
  if (!seen_section) return false;  // values never create their key

  std::string& before = lines[insert_after];
  std::string line_end = LineEndNear(lines, insert_after);
  if (!before.ends_with('\n')) before += line_end;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_after) + 1,
               std::string(name) + "=" + stored + line_end);
  return WriteLinesAtomically(path, lines);
}

bool CreateSettingsKey(std::string_view keyPath) {
  if (HasLineBreakOrNul(keyPath)) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  const std::string path = ResolvePath(g_settings_file);
  Lines lines;
  Load state = LoadLines(path, lines);
  if (state == Load::Failed) return false;
  std::string_view section;
  for (const std::string& line : lines) {
    if (SectionName(line, section) && EqualsIgnoreCase(section, keyPath)) return true;
  }
  std::string line_end = lines.empty() ? "\n" : LineEndNear(lines, lines.size() - 1);
  if (!lines.empty() && !lines.back().ends_with('\n')) lines.back() += line_end;
  lines.push_back("[" + std::string(keyPath) + "]" + line_end);
  return WriteLinesAtomically(path, lines);
}

}  // namespace platform
