// Loopback ports for servers under test. Tests run as parallel processes:
// a port is taken from below the kernel's ephemeral range (so no client
// connection can hold it) and locked for the life of the test process (so
// no other test picks it), and it must be free to bind right now. The lock
// files live in a folder of the user's own, so other users' runs neither
// block nor are blocked; their servers are avoided by the bind check alone.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>
#include <random>
#include <stdexcept>
#include <string>

namespace testing_support {

// A TCP listener on the address (IPv4, or IPv6 such as "::1") and port,
// with SO_REUSEADDR since an earlier test's connections on the port may
// still be in TIME_WAIT; -1 when it cannot be had.
inline int ListenOn(const std::string& address, int port, int backlog) {
  const bool v6 = address.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  sockaddr_in6 addr6{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr6.sin6_family = AF_INET6;
  addr6.sin6_port = addr.sin_port;
  const bool parsed = v6 ? ::inet_pton(AF_INET6, address.c_str(), &addr6.sin6_addr) == 1
                         : ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) == 1;
  const bool bound = parsed && (v6 ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6)
                                   : ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) == 0;
  if (!bound || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool PortBindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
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

[[noreturn]] inline void PortLockFailure(const std::string& what) { throw std::runtime_error("test ports: " + what); }

// Why `path` cannot hold this user's locks, or "" when it can: made 0700
// when missing, used only when it is a real folder of this user.
inline std::string LockFolderProblem(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return "cannot create " + path + ": " + ::strerror(errno);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return path + " is not a folder owned by this user";
  }
  // The umask may have left it unusable to us, or a hand edit open to others.
  if ((st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    return "cannot make " + path + " private: " + ::strerror(errno);
  }
  return "";
}

// $XDG_RUNTIME_DIR/larkpost-test-ports, else (unset, or left there by
// another user, e.g. root with this user's environment)
// /tmp/larkpost-test-ports-<uid>.
inline const std::string& PortLockFolder() {
  static const std::string folder = [] {
    std::string problems;
    const char* runtime = ::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
      std::string path = std::string(runtime) + "/larkpost-test-ports";
      problems = LockFolderProblem(path);
      if (problems.empty()) return path;
      problems += "; ";
    }
    std::string path = "/tmp/larkpost-test-ports-" + std::to_string(::geteuid());
    std::string problem = LockFolderProblem(path);
    if (!problem.empty()) PortLockFailure(problems + problem);
    return path;
  }();
  return folder;
}

inline int ReserveTestPort() {
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) * 2654435761u ^ static_cast<unsigned>(::time(nullptr)));
  const std::string& folder = PortLockFolder();
  // Enough to find one of 20000 ports however many parallel tests hold some.
  constexpr int kTries = 2000;
  std::string last_error = "every port tried was locked or in use";
  for (int i = 0; i < kTries; ++i) {
    int port = 12000 + static_cast<int>(rng() % 20000);  // 12000..31999, below 32768
    std::string lock = folder + "/" + std::to_string(port);
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      last_error = "cannot open " + lock + ": " + ::strerror(errno);
      continue;
    }
    ::fchmod(fd, 0600);  // whatever the umask, the next run must open it too
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !PortBindable(port)) {
      ::close(fd);
      continue;
    }
    return port;  // the lock is held until the process ends
  }
  PortLockFailure("no free port after " + std::to_string(kTries) + " tries (" + last_error + ")");
}

}  // namespace testing_support
