// The window thread's readiness loop: one level-triggered epoll set watched by
// a single Qt socket notifier, so thousands of sockets cost one descriptor in
// Qt's own dispatcher. Ready sockets are dispatched on the window thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

class QSocketNotifier;

namespace platform {

class EventSource {
 public:
  virtual ~EventSource() = default;
  // Called on the window thread with the epoll event bits.
  virtual void OnEvents(std::uint32_t events) = 0;
};

// Test seam: when set and true for an op ("add", "modify", "remove"), that
// change of the epoll set fails with ENOMEM as if the kernel had refused it.
using WatchFaultHook = bool (*)(const char* op);
void SetWatchFaultHook(WatchFaultHook hook);

class EventLoop {
 public:
  // Created on first use; needs the Qt application object to exist.
  static EventLoop& Instance();

  // Registers fd; returns a token that names this registration, or 0 with
  // errno set when the kernel refused it. The source is held weakly: a
  // source that is gone is skipped.
  std::uint64_t Add(int fd, std::uint32_t events, std::weak_ptr<EventSource> source);
  // Changes the interest set; safe from any thread while fd stays open.
  // False when the kernel refused it (the first such failure goes to
  // standard error); the old interest set then stays in force.
  bool Modify(std::uint64_t token, int fd, std::uint32_t events);
  // Must be called before close(fd): numbers are reused at once. The source
  // is forgotten even if the kernel refuses (reported once to standard
  // error): the close that follows ends whatever registration is left.
  void Remove(std::uint64_t token, int fd);

  // Handles whatever is ready now; called by the notifier.
  void DispatchReady();

 private:
  EventLoop();
  int epoll_fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  std::mutex mutex_;
  std::uint64_t next_token_ = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<EventSource>> sources_;
};

}  // namespace platform
