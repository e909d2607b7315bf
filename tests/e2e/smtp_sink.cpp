#include "smtp_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "server_fixture.h"
#include "test_ports.h"

namespace e2e {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

void SendAll(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

}  // namespace

SmtpSink::SmtpSink(const std::string& address, SinkScript script, int port)
    : address_(address), port_(port), script_(std::move(script)) {
  if (port_ == 0) port_ = FreePort();
  listener_ = testing_support::ListenOn(address_, port_, 16);
  if (listener_ < 0) {
    throw std::runtime_error("sink cannot listen on " + HostPort());
  }
  thread_ = std::thread([this] { Serve(); });
}

SmtpSink::~SmtpSink() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
  ::close(listener_);
}

std::string SmtpSink::HostPort() const { return address_ + ":" + std::to_string(port_); }

std::vector<std::string> SmtpSink::Conversations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return conversations_;
}

bool SmtpSink::WaitForEnded(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ended_ >= count; });
}

void SmtpSink::HoldDataReply() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = true;
}

bool SmtpSink::WaitForHeldData(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return holding_; });
}

void SmtpSink::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
  }
  changed_.notify_all();
}

// True once released, false when the sink is being destroyed.
bool SmtpSink::WaitUnlessStopped() {
  std::unique_lock<std::mutex> lock(mutex_);
  holding_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !hold_ || stop_; });
  holding_ = false;
  return !stop_;
}

void SmtpSink::Serve() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      conversations_.emplace_back();
    }
    Converse(fd);
    ::close(fd);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++ended_;
    }
    changed_.notify_all();
  }
}

void SmtpSink::Converse(int fd) {
  SendAll(fd, script_.greeting);
  std::string pending;  // received bytes not yet answered
  bool inData = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 100);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    if (ready <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      conversations_.back().append(buf, static_cast<std::size_t>(n));
    }
    pending.append(buf, static_cast<std::size_t>(n));
    for (;;) {
      if (inData) {
        // RFC 5321 section 4.1.1.4: the data ends with CR LF "." CR LF.
        std::size_t end = pending.find("\r\n.\r\n");
        if (pending.starts_with(".\r\n"))
          end = 0;
        else if (end != std::string::npos)
          end += 2;
        if (end == std::string::npos) break;
        pending.erase(0, end + 3);
        inData = false;
        bool held;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          held = hold_;
        }
        if (held && !WaitUnlessStopped()) return;
        SendAll(fd, script_.message);
        continue;
      }
      std::size_t lf = pending.find("\r\n");
      if (lf == std::string::npos) break;
      std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 2);
      std::string verb = Lower(line.substr(0, 4));
      if (verb == "helo" || verb == "ehlo") {
        SendAll(fd, script_.helo);
      } else if (verb == "mail") {
        SendAll(fd, script_.mail);
      } else if (verb == "rcpt") {
        SendAll(fd, script_.rcpt(line));
      } else if (verb == "data") {
        SendAll(fd, script_.data);
        inData = script_.data.starts_with("3");
      } else if (verb == "quit") {
        SendAll(fd, script_.quit);
        return;
      } else {
        SendAll(fd, "502 5.5.2 Error: command not recognized\r\n");
      }
    }
  }
}

}  // namespace e2e
