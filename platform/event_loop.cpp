#include "platform/event_loop.h"

#include <sys/epoll.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

std::atomic<WatchFaultHook> g_watch_fault{nullptr};

int Control(int epoll_fd, int op, const char* name, int fd, epoll_event* ev) {
  WatchFaultHook hook = g_watch_fault.load();
  if (hook != nullptr && hook(name)) {
    errno = ENOMEM;
    return -1;
  }
  return epoll_ctl(epoll_fd, op, fd, ev);
}

// One line per kind of failure: its cause (kernel memory, or a bug) is
// shared by every socket, and a line per call could flood standard error.
void ReportOnce(std::atomic<bool>& reported, const char* op, int err) {
  if (!reported.exchange(true)) std::fprintf(stderr, "epoll_ctl(%s) failed: %s\n", op, std::strerror(err));
}

std::atomic<bool> g_modify_reported{false};
std::atomic<bool> g_remove_reported{false};

}  // namespace

void SetWatchFaultHook(WatchFaultHook hook) { g_watch_fault.store(hook); }

EventLoop& EventLoop::Instance() {
  static EventLoop* loop = new EventLoop();  // lives for the process: sockets may outlive main
  return *loop;
}

EventLoop::EventLoop() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    std::perror("epoll_create1");
    std::abort();  // the server cannot serve anything without it
  }
  notifier_ = new QSocketNotifier(epoll_fd_, QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier_, &QSocketNotifier::activated, [this] { DispatchReady(); });
}

std::uint64_t EventLoop::Add(int fd, std::uint32_t events, std::weak_ptr<EventSource> source) {
  std::uint64_t token;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    token = next_token_++;
    sources_.emplace(token, std::move(source));
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  if (Control(epoll_fd_, EPOLL_CTL_ADD, "add", fd, &ev) != 0) {
    int err = errno;
    std::lock_guard<std::mutex> lock(mutex_);
    sources_.erase(token);
    errno = err;
    return 0;
  }
  return token;
}

bool EventLoop::Modify(std::uint64_t token, int fd, std::uint32_t events) {
  if (token == 0) return true;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  if (Control(epoll_fd_, EPOLL_CTL_MOD, "modify", fd, &ev) == 0) return true;
  ReportOnce(g_modify_reported, "modify", errno);
  return false;
}

void EventLoop::Remove(std::uint64_t token, int fd) {
  if (token == 0) return;
  if (Control(epoll_fd_, EPOLL_CTL_DEL, "remove", fd, nullptr) != 0) ReportOnce(g_remove_reported, "remove", errno);
  std::lock_guard<std::mutex> lock(mutex_);
  sources_.erase(token);
}

void EventLoop::DispatchReady() {
  epoll_event events[256];
  int n = epoll_wait(epoll_fd_, events, 256, 0);
  for (int i = 0; i < n; ++i) {
    std::shared_ptr<EventSource> source;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // epoll_event is packed on x86-64: its 64-bit data sits unaligned, so
      // it is copied out before a reference to it is taken.
      const std::uint64_t token = events[i].data.u64;
      auto it = sources_.find(token);
      if (it == sources_.end()) continue;  // removed by an earlier handler of this batch
      source = it->second.lock();
    }
    if (source) source->OnEvents(events[i].events);
  }
}

}  // namespace platform
