#include "platform/group_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "platform/paths.h"
#include "platform/window_thread.h"

namespace platform {

GroupCommit::GroupCommit(Round round) : round_(std::move(round)), thread_([this] { Run(); }) {}

GroupCommit::~GroupCommit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): callers move their list in
void GroupCommit::Request(std::vector<std::string> paths, Done done) {
  bool faulted = false;
  for (const std::string& path : paths) faulted = faulted || FileFaultInjected("sync", path);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(Pending{std::move(paths), faulted, std::move(done)});
  }
  wake_.notify_one();
}

void GroupCommit::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, nothing left to commit
    // Requests handed in while this round runs wait for the next one: their
    // writes may come after the flush has started.
    std::vector<Pending> batch;
    batch.swap(pending_);
    lock.unlock();
    std::vector<std::string> paths;
    for (const Pending& p : batch) paths.insert(paths.end(), p.paths.begin(), p.paths.end());
    bool durable = round_(paths);
    std::vector<std::pair<Done, bool>> answers;
    answers.reserve(batch.size());
    for (Pending& p : batch) answers.emplace_back(std::move(p.done), durable && !p.faulted);
    // One posted call per round keeps the window thread's queue short.
    PostToWindowThread([answers = std::move(answers)] {
      for (const auto& [done, ok] : answers) done(ok);
    });
    lock.lock();
  }
}

namespace {

// syncfs(2) of the file system holding the folder, once per file system.
bool SyncFileSystemHolding(const std::string& folder, std::set<dev_t>& synced) {
  std::string real = ResolvePath(folder);
  int fd = ::open(real.empty() ? "." : real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && synced.insert(st.st_dev).second) ok = ::syncfs(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok;
}

}  // namespace

GroupCommit::Round SyncFileSystemOf(const std::string& folder) {
  return [folder](const std::vector<std::string>& paths) {
    std::set<dev_t> synced;
    bool ok = SyncFileSystemHolding(folder, synced);
    for (const std::string& path : paths) ok = SyncFileSystemHolding(FolderOf(path), synced) && ok;
    return ok;
  };
}

}  // namespace platform
