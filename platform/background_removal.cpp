/*
 * Unlinks files on one detached thread, which the first queued batch starts. Add queues paths
 * under the lock, Run takes them out one at a time, and Wait compares two running counts to learn
 * when the earlier ones are done. One condition variable signals both new work and progress.
 */
#include "platform/background_removal.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace platform {
namespace {

constexpr std::size_t kMostWaiting = 10000;

class Remover {
 public:
  void Add(std::vector<std::string> paths) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      // A batch is queued whole or not at all: with 9,990 waiting, 10 more paths fit, but 11 are
      // all unlinked by the caller, after the lock is released.
      if (waiting_.size() + paths.size() <= kMostWaiting) {
        for (std::string& path : paths) waiting_.push_back(std::move(path));
        handedIn_ += paths.size();
        if (!started_) {
          started_ = true;
          std::thread([this] { Run(); }).detach();
        }
        changed_.notify_all();
        return;
      }
    }
    for (const std::string& path : paths) ::unlink(path.c_str());
  }

  void Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    const std::uint64_t target = handedIn_;
    changed_.wait(hold, [&] { return removed_ >= target; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      changed_.wait(hold, [this] { return !waiting_.empty(); });
      std::string path = std::move(waiting_.front());
      waiting_.pop_front();
      hold.unlock();
      ::unlink(path.c_str());
      hold.lock();
      // Counted even when the unlink fails; otherwise Wait would never return.
      ++removed_;
      changed_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::string> waiting_;
  std::uint64_t handedIn_ = 0, removed_ = 0;
  bool started_ = false;
};

// Never destroyed: its thread may still run while static destructors do.
Remover& TheRemover() {
  static Remover* remover = new Remover;
  return *remover;
}

}  // namespace

void RemoveInBackground(std::vector<std::string> paths) { TheRemover().Add(std::move(paths)); }

void WaitForBackgroundRemovals() { TheRemover().Wait(); }

}  // namespace platform
