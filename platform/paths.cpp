// Path resolution ignoring ASCII case, folder listing and crash-safe copies.
#include "platform/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <memory>

#include "platform/atomic_file.h"
#include "platform/text_file.h"

namespace platform {
namespace {

std::atomic<FileFaultHook> g_fault_hook{nullptr};

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The entry of `folder` equal to `name` ignoring ASCII case; among several
// case variants the lowest in byte order wins so the choice is stable.
bool FindCaseVariant(const std::string& folder, const std::string& name, std::string& found) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return false;
  bool any = false;
  while (dirent* entry = ::readdir(dir)) {
    std::string candidate = entry->d_name;
    if (!EqualsIgnoreCase(candidate, name)) continue;
    if (!any || candidate < found) found = candidate;
    any = true;
  }
  ::closedir(dir);
  return any;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string ResolvePath(const std::string& path, NameCase last) {
  std::string given = path;
  std::replace(given.begin(), given.end(), '\\', '/');
  // Most paths name what exists exactly as written (or, for a name of our
  // own, a folder that does): one lstat instead of a walk over the parts.
  if (!given.empty() && Exists(given)) return given;
  if (last == NameCase::AsGiven && !given.empty() && given.back() != '/' && Exists(FolderOf(given))) return given;

  std::string result;
  std::size_t pos = 0;
  if (!given.empty() && given[0] == '/') {
    result = "/";
    pos = 1;
  }
  while (pos <= given.size()) {
    std::size_t slash = given.find('/', pos);
    std::size_t end = slash == std::string::npos ? given.size() : slash;
    std::string component = given.substr(pos, end - pos);
    std::string parent = result;
    std::string candidate = result + component;
    bool scan = slash != std::string::npos || last == NameCase::Any;
    if (scan && !component.empty() && component != "." && component != ".." && !Exists(candidate)) {
      std::string real;
      if (!FindCaseVariant(parent, component, real)) {
        // Nothing matches: the rest is kept as given (it is about to be created).
        return parent + given.substr(pos);
      }
      candidate = parent + real;
    }
    result = candidate;
    if (slash == std::string::npos) break;
    result += '/';
    pos = slash + 1;
  }
  return result;
}

bool FileExists(const std::string& path, NameCase last) {
  struct stat st;
  return ::stat(ResolvePath(path, last).c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(ResolvePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeFolder(const std::string& path) {
  std::string real = ResolvePath(path);
  ::mkdir(real.c_str(), 0755);
  return IsFolder(real);
}

bool RemoveFile(const std::string& path, NameCase last) { return ::unlink(ResolvePath(path, last).c_str()) == 0; }

namespace {
// Entries of the folder matching the pattern that are regular files (or, with
// folders set, folders other than "." and ".."), sorted ascending by name.
std::vector<std::string> ListEntries(const std::string& folder, const std::string& pattern, bool folders,
                                     bool* looked_up = nullptr) {
  std::vector<std::string> names;
  std::string real = ResolvePath(folder);
  if (real.empty()) real = ".";
  DIR* dir = ::opendir(real.c_str());
  if (dir == nullptr) return names;
  int dir_fd = ::dirfd(dir);
  const unsigned char wanted = folders ? DT_DIR : DT_REG;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || !WildcardMatch(pattern, name)) continue;
    // The entry's type saves a stat per file where the file system tells it;
    // links and unknown types are looked at (a link to a file counts).
    if (entry->d_type != wanted) {
      if (looked_up != nullptr && (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN)) *looked_up = true;
      struct stat st;
      if (::fstatat(dir_fd, entry->d_name, &st, 0) != 0) continue;
      if (folders ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) continue;
    }
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}
}  // namespace

std::vector<std::string> ListFiles(const std::string& folder, const std::string& pattern) {
  return ListEntries(folder, pattern, false);
}

std::vector<std::string> ListFiles(const std::string& folder, const std::string& pattern, bool& looked_up) {
  looked_up = false;
  return ListEntries(folder, pattern, false, &looked_up);
}

std::vector<std::string> ListNames(const std::string& folder) {
  std::vector<std::string> names;
  std::string real = ResolvePath(folder);
  DIR* dir = ::opendir(real.empty() ? "." : real.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> ListFolders(const std::string& folder) { return ListEntries(folder, "*", true); }

bool CopyFileReplace(const std::string& src, const std::string& dst, bool durable) {
  int in = ::open(ResolvePath(src).c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  FdCloser in_closer{in};
  const std::string target = ResolvePath(dst);
  auto copy = [in, &target](FileSink& out) {
    if (FileFaultInjected("copy", target)) return false;
    constexpr std::size_t kBlock = 64 * 1024;
    std::unique_ptr<char[]> block(new char[kBlock]);
    for (;;) {
      ssize_t n = ::read(in, block.get(), kBlock);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0;
      if (!out.Write(std::string_view(block.get(), static_cast<std::size_t>(n)))) return false;
    }
  };
  return WriteFileAtomically(target, 0644, Placement::Replace, copy, durable ? Flush::Now : Flush::ByCaller) ==
         WriteResult::Written;
}

bool RenameReplace(const std::string& src, const std::string& dst) {
  std::string real_src = ResolvePath(src);
  std::string real_dst = ResolvePath(dst);
  if (FileFaultInjected("rename", real_dst)) return false;
  if (::rename(real_src.c_str(), real_dst.c_str()) != 0) return false;
  return SyncFolder(FolderOf(real_dst));
}

bool RenameOver(const std::string& src, const std::string& dst, NameCase last) {
  std::string real_dst = ResolvePath(dst, last);
  if (FileFaultInjected("rename", real_dst)) return false;
  return ::rename(ResolvePath(src).c_str(), real_dst.c_str()) == 0;
}

namespace {

// Whether the two paths hold the same bytes (one file, or two equal ones).
bool SameMessage(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  if (sa.st_size != sb.st_size) return false;
  std::string da, db;
  return ReadWholeFile(a, da) && ReadWholeFile(b, db) && da == db;
}

}  // namespace

NamePlacement PlaceSecondName(const std::string& src, const std::string& dst) {
  const std::string real_src = ResolvePath(src);
  const std::string target = ResolvePath(dst, NameCase::AsGiven);
  if (FileFaultInjected("copy", target)) return NamePlacement::Failed;
  if (::link(real_src.c_str(), target.c_str()) == 0) return NamePlacement::Placed;
  if (errno == EXDEV || errno == EPERM || errno == EMLINK || errno == EOPNOTSUPP) {
    if (!Exists(target)) return CopyFileReplace(src, dst, false) ? NamePlacement::Placed : NamePlacement::Failed;
  } else if (errno != EEXIST) {
    return NamePlacement::Failed;
  }
  // The name is taken: by this very message (routed again after a crash, or
  // a second recipient in one mailbox), or by another one, which stays.
  return SameMessage(real_src, target) ? NamePlacement::Placed : NamePlacement::Taken;
}

bool SyncFolder(const std::string& folder) {
  std::string real = ResolvePath(folder);
  if (real.empty()) real = ".";
  int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  return ok;
}

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

bool WildcardMatch(const std::string& pattern, const std::string& name) {
  // Greedy match remembering the last '*' so a mismatch retries one
  // character further on; linear in practice, no recursion.
  std::size_t p = 0, n = 0;
  std::size_t star = std::string::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() &&
        (pattern[p] == '?' || (pattern[p] != '*' && LowerAscii(pattern[p]) == LowerAscii(name[n])))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

void SetFileFaultHook(FileFaultHook hook) { g_fault_hook.store(hook); }

bool FileFaultInjected(const char* op, const std::string& path) {
  FileFaultHook hook = g_fault_hook.load();
  return hook != nullptr && hook(op, path);
}

}  // namespace platform
