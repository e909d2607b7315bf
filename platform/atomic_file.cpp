// The one temporary-file-then-rename routine behind every whole-file write.
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.h"

namespace platform {
namespace {

constexpr std::size_t kRandomChars = 6;  // mkostemp's "XXXXXX"

std::string BaseName(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

class FdSink : public FileSink {
 public:
  FdSink(int fd, const std::string& target) : fd_(fd), target_(target) {}
  bool Write(std::string_view bytes) override {
    if (FileFaultInjected("write", target_)) return false;
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  const std::string& target_;
};

// Cleaning up after a failed step must not hide that step's errno.
class ErrnoKept {
 public:
  ~ErrnoKept() { errno = saved_; }

 private:
  int saved_ = errno;
};

// The step into place. link(2) fails with EEXIST instead of replacing, so
// two writers racing to create a file never both win.
WriteResult Place(const std::string& temp, const std::string& target, Placement placement) {
  if (FileFaultInjected("rename", target)) return WriteResult::Failed;
  if (placement == Placement::Replace) {
    return ::rename(temp.c_str(), target.c_str()) == 0 ? WriteResult::Written : WriteResult::Failed;
  }
  if (::link(temp.c_str(), target.c_str()) == 0) return WriteResult::Written;
  return errno == EEXIST ? WriteResult::TargetExists : WriteResult::Failed;
}

}  // namespace

WriteResult WriteFileAtomically(const std::string& path, mode_t mode, Placement placement,
                                const std::function<bool(FileSink&)>& fill, Flush flush) {
  const std::string target = ResolvePath(path);
  const std::string folder = FolderOf(target);
  if (FileFaultInjected("create", target)) return WriteResult::Failed;
  std::string temp = folder + "/." + BaseName(target) + "." + std::string(kRandomChars, 'X');
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return WriteResult::Failed;

  FdSink sink(fd, target);
  bool ok = ::fchmod(fd, mode) == 0 && fill(sink);
  ok = ok && (flush == Flush::ByCaller || (!FileFaultInjected("sync", target) && ::fsync(fd) == 0));
  if (ok) {
    ok = ::close(fd) == 0;
  } else {
    ErrnoKept keep;
    ::close(fd);
  }
  WriteResult result = ok ? Place(temp, target, placement) : WriteResult::Failed;
  // After a rename the temporary name is gone; after a link it is a second
  // name of the new file.
  if (result != WriteResult::Written || placement == Placement::CreateNew) {
    ErrnoKept keep;
    ::unlink(temp.c_str());
  }
  if (result == WriteResult::Written && flush == Flush::Now && !SyncFolder(folder)) return WriteResult::Failed;
  return result;
}

WriteResult WriteFileAtomically(const std::string& path, mode_t mode, Placement placement, std::string_view bytes) {
  return WriteFileAtomically(path, mode, placement, [bytes](FileSink& sink) { return sink.Write(bytes); });
}

bool IsAtomicTempName(const std::string& file_name) {
  // "." + at least one character of the target's name + "." + the suffix.
  constexpr std::size_t kShortest = 1 + 1 + 1 + kRandomChars;
  if (file_name.size() < kShortest || file_name[0] != '.') return false;
  std::size_t dot = file_name.size() - kRandomChars - 1;
  if (file_name[dot] != '.') return false;
  for (std::size_t i = dot + 1; i < file_name.size(); ++i) {
    if (!IsAsciiAlnum(file_name[i])) return false;
  }
  return true;
}

int RemoveStaleTempFiles(const std::string& folder) {
  std::string real = ResolvePath(folder);
  if (real.empty()) real = ".";
  int removed = 0;
  for (const std::string& name : ListFiles(real, ".*")) {
    if (IsAtomicTempName(name) && ::unlink((real + "/" + name).c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace platform
