// Files of the Maildir delivery.
#include "cmcstore/maildir.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/atomic_file.h"
#include "platform/paths.h"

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
    return platform::SyncFolder(platform::FolderOf(folder)) ? DiskResult::Ok : FromErrno(errno);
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
  // CreateNew: a file that already has this unique name is not ours.
  switch (platform::WriteFileAtomically(path, 0600, platform::Placement::CreateNew, bytes)) {
    case platform::WriteResult::Written: pending_.push_back(std::move(message)); return DiskResult::Ok;
    case platform::WriteResult::TargetExists: return DiskResult::Failed;
    case platform::WriteResult::Failed: break;
  }
  // The file may be in place with its folder's fsync failed: not delivered.
  const int error = errno;
  ::unlink(path.c_str());
  return FromErrno(error);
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
    if (!platform::SyncFolder(folder)) return FromErrno(errno);
  }
  return DiskResult::Ok;
}

}  // namespace cmcstore
