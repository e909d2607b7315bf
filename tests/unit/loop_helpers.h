// Helpers for in-process tests that run the window thread's event loop.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "test_ports.h"

namespace testing_support {

// Runs the event loop until pred holds or the time is up.
inline bool PumpUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// A blocking loopback client.
inline int ConnectLoopback(int port, const char* from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int FreeLoopbackPort() { return ReserveTestPort(); }

// Makes a fresh folder the current folder for the test's life.
class ScopedTempDir {
 public:
  ScopedTempDir() : old_(std::filesystem::current_path()) {
    char templ[] = "/tmp/larkpost-unit-XXXXXX";
    path_ = ::mkdtemp(templ);
    std::filesystem::current_path(path_);
  }
  ~ScopedTempDir() {
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path old_;
  std::string path_;
};

}  // namespace testing_support
