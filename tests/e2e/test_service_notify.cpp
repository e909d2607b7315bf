// The real server under a service manager's notification socket: what a
// Type=notify unit hears from it at start, reload and stop, and that
// "ready" comes only once every configured port takes connections.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "server_fixture.h"

using namespace e2e;

namespace {

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct Notification {
  std::string text;
  pid_t sender = 0;
  // Whether every port of the test took a connection the moment it came.
  bool portsAccepted = false;
};

// The service manager's side: a datagram socket on an abstract name the
// kernel picks (so runs side by side never meet), read by a thread that
// probes the ports as each notification arrives, before the server can go
// on.
class NotifySocket {
 public:
  explicit NotifySocket(std::vector<int> ports) : ports_(std::move(ports)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Binding only the family asks for an automatic abstract name.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(sa_family_t)) != 0) return;
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    name_ = "@" + std::string(a.sun_path + 1, len - sizeof(sa_family_t) - 1);
    reader_ = std::thread([this] { Read(); });
  }
  ~NotifySocket() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }

  const std::string& Name() const { return name_; }

  // The notifications so far, once at least `count` have come.
  std::vector<Notification> WaitFor(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (got_.size() >= count) return got_;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard<std::mutex> hold(lock_);
    return got_;
  }

 private:
  void Read() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      iovec io{buffer, sizeof buffer};
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd_, &m, 0);
      if (n < 0) continue;
      Notification note;
      note.text.assign(buffer, static_cast<std::size_t>(n));
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
          note.sender = reinterpret_cast<ucred*>(CMSG_DATA(c))->pid;
        }
      }
      note.portsAccepted = true;
      for (int port : ports_) note.portsAccepted = note.portsAccepted && Accepts(port);
      std::lock_guard<std::mutex> hold(lock_);
      got_.push_back(note);
    }
  }

  int fd_ = -1;
  std::string name_;
  std::vector<int> ports_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<Notification> got_;
  std::thread reader_;
};

}  // namespace

TEST(ServiceNotify, ReadyOnceEveryPortListensThenReloadAndStop) {
  ServerProcess server;
  server.SeedSettings({"TelnetEnabled=TRUE", "TelnetPort=" + std::to_string(server.telnetPort),
                       "WebMailEnabled=TRUE", "WebMailPort=" + std::to_string(server.webmailPort)});
  NotifySocket manager({server.smtpPort, server.pop3Port, server.daytimePort, server.telnetPort, server.webmailPort});
  ASSERT_FALSE(manager.Name().empty());
  server.SetEnvironment("NOTIFY_SOCKET", manager.Name());
  ASSERT_TRUE(server.Start());

  std::vector<Notification> notes = manager.WaitFor(1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text, "READY=1");
  EXPECT_TRUE(notes[0].portsAccepted);
  // systemd takes notifications from the main process only by default.
  EXPECT_EQ(notes[0].sender, server.Pid());

  ::kill(server.Pid(), SIGHUP);
  notes = manager.WaitFor(3);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[1].text.rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << notes[1].text;
  EXPECT_EQ(notes[2].text, "READY=1");

  ASSERT_EQ(server.Stop(), 0);
  notes = manager.WaitFor(4);
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[3].text, "STOPPING=1");
}
