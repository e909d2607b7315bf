// Loopback ports for servers under test. Tests run as parallel processes:
// a port is taken from below the kernel's ephemeral range (so no client
// connection can hold it) and locked for the life of the test process (so
// no other test picks it), and it must be free to bind right now.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testing_support {

inline bool PortBindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline int ReserveTestPort() {
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) * 2654435761u ^ static_cast<unsigned>(::time(nullptr)));
  ::mkdir("/tmp/larkpost-test-ports", 0777);
  for (;;) {
    int port = 12000 + static_cast<int>(rng() % 20000);  // 12000..31999, below 32768
    std::string lock = "/tmp/larkpost-test-ports/" + std::to_string(port);
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !PortBindable(port)) {
      ::close(fd);
      continue;
    }
    return port;  // the lock is held until the process ends
  }
}

}  // namespace testing_support
