#include "platform/event_loop.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdlib>
#include <cstdio>
#include <sys/epoll.h>
#include <unistd.h>

namespace platform {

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
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    sources_.erase(token);
    return 0;
  }
  return token;
}

void EventLoop::Modify(std::uint64_t token, int fd, std::uint32_t events) {
  if (token == 0) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
}

void EventLoop::Remove(std::uint64_t token, int fd) {
  if (token == 0) return;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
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
      auto it = sources_.find(events[i].data.u64);
      if (it == sources_.end()) continue;  // removed by an earlier handler of this batch
      source = it->second.lock();
    }
    if (source) source->OnEvents(events[i].events);
  }
}

}  // namespace platform
