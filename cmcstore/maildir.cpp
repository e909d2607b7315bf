// Files of the Maildir delivery.
#include "cmcstore/maildir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace cmcstore {
namespace {

std::atomic<unsigned long> g_counter{0};

DiskResult FromErrno(int error) { return error == ENOSPC || error == EDQUOT ? DiskResult::Full : DiskResult::Failed; }

// The host name part of a unique name; "/" and ":" are written as octal
// escapes, as Maildir readers expect.
std::string HostPart() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  std::string out;
  for (const char* p = name; *p; ++p) {
    if (*p == '/') {
      out += "\\057";
    } else if (*p == ':') {
      out += "\\072";
    } else {
      out += *p;
    }
  }
  return out;
}

bool SyncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool IsSafeMailboxName(std::string_view address) {
  if (address.empty() || address.size() > 255 || address.front() == '.') return false;
  for (char c : address) {
    if (c <= 0x20 || c > 0x7E) return false;
    if (c == '/' || c == '\\' || c == '<' || c == '>' || c == '"' || c == ',') return false;
  }
  return true;
}

std::string UniqueToken() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return std::to_string(now.tv_sec) + ".M" + std::to_string(now.tv_usec) + "P" + std::to_string(::getpid()) + "Q" +
         std::to_string(++g_counter);
}

std::string UniqueName() { return UniqueToken() + "." + HostPart(); }

DiskResult MakeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // The new folder's name must be on disk before mail is put in it.
    std::size_t slash = folder.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    return SyncPath(parent) ? DiskResult::Ok : FromErrno(errno);
  }
  if (errno == EEXIST) {
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return DiskResult::Ok;
    return DiskResult::Failed;
  }
  return FromErrno(errno);
}

DiskResult MakeMaildir(const std::string& maildir) {
  for (const std::string& folder : {maildir, maildir + "/tmp", maildir + "/new", maildir + "/cur"}) {
    DiskResult r = MakeFolder(folder);
    if (r != DiskResult::Ok) return r;
  }
  return DiskResult::Ok;
}

Delivery::~Delivery() {
  for (const PendingMessage& m : pending_) ::unlink((m.maildir + "/tmp/" + m.name).c_str());
}

DiskResult Delivery::Write(const std::string& maildir, std::string_view bytes) {
  PendingMessage message{maildir, UniqueName()};
  const std::string path = maildir + "/tmp/" + message.name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return FromErrno(errno);
  bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(path.c_str());
    return FromErrno(error);
  }
  pending_.push_back(std::move(message));
  return DiskResult::Ok;
}

DiskResult Delivery::Commit() {
  // Rename all first, then flush each new/ once: a folder flushed before
  // its last rename would not hold that rename.
  std::vector<std::string> folders;
  while (!pending_.empty()) {
    const PendingMessage& m = pending_.front();
    if (::rename((m.maildir + "/tmp/" + m.name).c_str(), (m.maildir + "/new/" + m.name).c_str()) != 0) {
      return FromErrno(errno);
    }
    std::string folder = m.maildir + "/new";
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
    pending_.erase(pending_.begin());
  }
  for (const std::string& folder : folders) {
    if (!SyncPath(folder)) return FromErrno(errno);
  }
  return DiskResult::Ok;
}

}  // namespace cmcstore
