/*
 * Runs the server binary in a scratch folder and talks to it over loopback TCP. ServerProcess
 * reserves ports, SeedSettings puts them in registry.ini, Start forks and execs the binary, and
 * the log methods reread the stdout.txt that the child appends to, so its lines pile up over
 * restarts. pid_ is the state they share: it is above zero from a successful fork until
 * WaitForExit or Kill has reaped the child. Client is independent of that and holds one socket,
 * whose read methods all go through ReadSome against a single overall deadline.
 */
#include "server_fixture.h"

#include <sched.h>
#include <sys/mount.h>

#include "test_ports.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

// A file that cannot be opened reads as an empty string, so the log methods find zero lines before
// the first start instead of failing.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int FreePort() { return testing_support::ReserveTestPort(); }

// mkdtemp replaces the X's inside templ itself, hence the writable data(). telnetPort and
// webmailPort are only reserved here: SeedSettings does not write them, so a test that needs them
// passes its own lines in `extra`.
ServerProcess::ServerProcess(const std::string& parent) {
  std::string templ = parent + "/larkpost-e2e-XXXXXX";
  dir_ = ::mkdtemp(templ.data());
  smtpPort = FreePort();
  pop3Port = FreePort();
  daytimePort = FreePort();
  telnetPort = FreePort();
  webmailPort = FreePort();
}

// The server has to be gone before its folder is removed, or it could still create files there.
// The error_code overload keeps a failed removal from throwing out of a destructor. The variable
// keeps the folder whatever its value, even an empty one.
ServerProcess::~ServerProcess() {
  if (pid_ > 0) Kill();
  if (quietRelayFd_ >= 0) ::close(quietRelayFd_);
  if (std::getenv("LARKPOST_KEEP_TEST_DIRS") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void ServerProcess::SeedSettings(const std::vector<std::string>& extra) {
  std::string text = "[Software\\Larkpost]\n";
  text += "DaytimeEnabled=TRUE\n";
  text += "DayTimePort=" + std::to_string(daytimePort) + "\n";
  text += "Pop3Port=" + std::to_string(pop3Port) + "\n";
  text += "SmtpPort=" + std::to_string(smtpPort) + "\n";
  // The "=" is part of the match, so "RelayHostX=1" does not count as naming RelayHost.
  auto named = [&extra](const std::string& name) {
    return std::any_of(extra.begin(), extra.end(), [&name](const std::string& l) { return l.starts_with(name + "="); });
  };
  if (!named("HeloName")) text += "HeloName=larkpost.test\n";
  // The quiet listener is opened only when this default is used; a test that names RelayHost never
  // gets one from here.
  if (!named("RelayHost")) text += "RelayHost=127.0.0.1:" + std::to_string(QuietRelayPort()) + "\n";
  for (const std::string& line : extra) text += line + "\n";
  WriteFile("registry.ini", text, 0600);
}

// Opens the listener on the first call and keeps it until the destructor, so seeding again or
// restarting the server leads to the same port. A failed listen marks the test as failed but still
// returns the port number.
int ServerProcess::QuietRelayPort() {
  if (quietRelayFd_ >= 0) return quietRelayPort_;
  quietRelayPort_ = FreePort();
  // Never accepted: the kernel completes the connections, nobody speaks.
  quietRelayFd_ = testing_support::ListenOn("127.0.0.1", quietRelayPort_, 64);
  if (quietRelayFd_ < 0) {
    ADD_FAILURE() << "quiet relay port " << quietRelayPort_ << ": " << ::strerror(errno);
  }
  return quietRelayPort_;
}

// Replaces an existing file and creates missing folders on the way. The chmod at the end gives
// exactly `mode`, which the umask could otherwise narrow and which an existing file would not take
// on.
void ServerProcess::WriteFile(const std::string& rel, const std::string& bytes, int mode) {
  std::filesystem::path path = Path(rel);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ServerProcess::ReadFile(const std::string& rel) const { return Slurp(Path(rel)); }

bool ServerProcess::Exists(const std::string& rel) const { return std::filesystem::exists(Path(rel)); }

bool ServerProcess::Start(const std::vector<std::string>& args, long resource_limit_fd) {
  // Counted before the fork, so that the new server's line cannot slip into the old count. After
  // two earlier starts this is 2, and the loop below waits for the third line.
  int started_before = CountLog("Smtp-Relay thread started");
  std::string out_path = Path("stdout.txt");
  std::string err_path = Path("stderr.txt");
  pid_t pid = ::fork();
  if (pid == 0) {
    // A group of its own, so that Kill ends whatever the server started too,
    // and a terminal's Ctrl-C reaches only the test, which ends the server.
    ::setpgid(0, 0);
    // The child leaves with _exit, which skips the exit handlers and stdio buffers it copied from
    // the test process. Its codes tell the failures apart: 125 for the mounts, 126 for the folder,
    // 127 for the exec.
    if (::chdir(dir_.c_str()) != 0) _exit(126);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // Set in the child, so the test keeps its own limit; the exec carries it over to the server.
    if (resource_limit_fd > 0) {
      rlimit limit{static_cast<rlim_t>(resource_limit_fd), static_cast<rlim_t>(resource_limit_fd)};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Headless whatever the test machine has: no display variables.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("QT_QPA_PLATFORM");
    // Nor the service manager of whatever runs the tests.
    ::unsetenv("NOTIFY_SOCKET");
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 0);
    // Comes after the lines above and overwrites, so a test can put back a variable that was just
    // removed or replace ASAN_OPTIONS.
    for (const auto& [name, value] : environment_) ::setenv(name.c_str(), value.c_str(), 1);
    // The order matters: first a mount namespace of its own, then every mount in it made private,
    // and only then the bind mount. Without the middle step the bind could spread back to the
    // machine's own /etc/resolv.conf.
    if (!resolvConf_.empty() &&
        (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         ::mount(resolvConf_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)) {
      _exit(125);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(LARKPOST_BINARY));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(LARKPOST_BINARY, argv.data());
    // Reached only when execv failed, as a successful one does not return.
    _exit(127);
  }
  // Also here: a Kill right after the fork must find the group made.
  if (pid > 0) ::setpgid(pid, pid);
  pid_ = pid;
  // The log file is appended to across starts: wait for this start's line.
  // Startup of a sanitizer build takes a moment; allow for a loaded machine.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // A child that ends early is not noticed here: the loop runs out its 20 seconds and returns
  // false. pid_ stays set, so WaitForExit can still fetch the exit code and the destructor still
  // cleans up.
  while (CountLog("Smtp-Relay thread started") <= started_before) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Signals the server alone, not its group. If it outlasts the 10 seconds, Kill ends the whole
// group and the result is -1, as it is when nothing was running.
int ServerProcess::Stop(int signal_number) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal_number);
  int status = WaitForExit(10s);
  if (status < 0) Kill();
  return status;
}

int ServerProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // Once reaped, the number may be given to another process, so pid_ is cleared to keep later
    // signals from reaching a stranger. Death by a signal is reported as in a shell: an unhandled
    // SIGTERM (15) gives 128 + 15 = 143.
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

// The negative pid addresses the group that Start made. The wait may block, since SIGKILL can be
// neither caught nor ignored.
void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::vector<std::string> ServerProcess::Log() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile("stdout.txt"));
  std::string line;
  while (std::getline(in, line)) {
    // "YYYY-MM-DD HH:MM:SS " precedes every text.
    lines.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return lines;
}

std::string ServerProcess::Stderr() const { return ReadFile("stderr.txt"); }

// Counts lines, not occurrences, over all starts in this folder.
int ServerProcess::CountLog(const std::string& text) const {
  int count = 0;
  for (const std::string& line : Log()) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

// A line from an earlier start satisfies this at once. After a restart, wait with WaitForLogCount
// for one more than the count before it.
bool ServerProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForLogCount(text, 1, timeout);
}

bool ServerProcess::WaitForLogCount(const std::string& text, int count, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (CountLog(text) >= count) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  // One more look, for a line that came during the last sleep.
  return CountLog(text) >= count;
}

Client::~Client() { Close(); }

// The source gives up its descriptor; otherwise both destructors would close the same number.
Client::Client(Client&& other) noexcept : fd_(other.fd_), peer_closed_(other.peer_closed_) { other.fd_ = -1; }

// A colon in bind_address selects IPv6. The local port is left at 0, so the kernel picks one,
// while the bound address decides which client address the server sees.
bool Client::Connect(int port, const std::string& bind_address, std::chrono::milliseconds timeout) {
  Close();
  sockaddr_storage local{}, addr{};
  socklen_t length = 0;
  if (bind_address.find(':') != std::string::npos) {
    auto& from = reinterpret_cast<sockaddr_in6&>(local);
    auto& to = reinterpret_cast<sockaddr_in6&>(addr);
    from.sin6_family = to.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, bind_address.c_str(), &from.sin6_addr);
    to.sin6_addr = in6addr_loopback;
    to.sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof to;
  } else {
    auto& from = reinterpret_cast<sockaddr_in&>(local);
    auto& to = reinterpret_cast<sockaddr_in&>(addr);
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, bind_address.c_str(), &from.sin_addr);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof to;
  }
  // Close-on-exec keeps a server started later from inheriting the socket; its copy would hold the
  // connection open after Close.
  fd_ = ::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0) return false;
  peer_closed_ = false;
  // Non-blocking only while connecting, so that poll can bound the wait. The old flags come back
  // afterwards, because Send counts on a blocking socket.
  int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    // A failed connection also makes the socket writable, so only SO_ERROR tells whether it was
    // established.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return false;
  }
  ::fcntl(fd_, F_SETFL, flags);
  return true;
}

int Client::LocalPort() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port sits at the same offset in both families' addresses.
  return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

// send may take only part of the bytes, hence the loop. An error ends it silently, and
// MSG_NOSIGNAL keeps a closed peer from killing the test with SIGPIPE.
void Client::Send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Returns -1 when time is up, 0 when the peer is gone and otherwise the byte count. A receive
// error such as a reset counts as closed too, and peer_closed_ then stops all later reads until
// the next Connect.
int Client::ReadSome(char* buf, std::size_t n, std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (r <= 0) return -1;  // time is up
  ssize_t got = ::recv(fd_, buf, n, 0);
  if (got <= 0) {
    peer_closed_ = true;
    return 0;
  }
  return static_cast<int>(got);
}

std::string Client::Read(std::size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (out.size() < n && !peer_closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Never asks for more than is still missing, so later bytes stay in the socket for the next
    // read.
    int got = ReadSome(buf, std::min(sizeof buf, n - out.size()), left);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// Goes byte by byte so that nothing after `tail` is consumed: with "220 hi\r\n250 " waiting and
// "\r\n" as the tail, "250 " is left for the next call. The size test keeps the subtraction from
// wrapping.
std::string Client::ReadUntil(const std::string& tail, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char c;
  while (!peer_closed_ && (out.size() < tail.size() || out.compare(out.size() - tail.size(), tail.size(), tail) != 0)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (ReadSome(&c, 1, left) <= 0) break;
    out.push_back(c);
  }
  return out;
}

std::string Client::ReadUntilAny(const std::vector<std::string>& tails, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto done = [&] {
    for (const std::string& tail : tails) {
      if (out.ends_with(tail)) return true;
    }
    return false;
  };
  char c;
  while (!peer_closed_ && !done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (ReadSome(&c, 1, left) <= 0) break;
    out.push_back(c);
  }
  return out;
}

std::string Client::ReadLine(std::chrono::milliseconds timeout) { return ReadUntil("\n", timeout); }

// Uses up the whole time even when data came early; only the peer's close ends it sooner.
std::string Client::ReadFor(std::chrono::milliseconds time) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + time;
  char buf[65536];
  while (!peer_closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int got = ReadSome(buf, sizeof buf, left);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::string Client::ReadToClose(std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (!peer_closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int got = ReadSome(buf, sizeof buf, left);
    // Only a timeout breaks here. A close gives 0, which appends nothing and ends the loop through
    // peer_closed_.
    if (got < 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// Can be called twice. peer_closed_ is left alone, so PeerClosed still answers afterwards.
void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Client::Reset() {
  if (fd_ < 0) return;
  // Lingering switched on with zero seconds makes close drop unsent data and send RST.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

}  // namespace e2e
