#include "platform/async_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <set>

#include "platform/ip_address.h"
#include "platform/window_thread.h"
#include "platform/winsock_errors.h"

namespace platform {

namespace {

// Sends what a closed socket still owed its peer, then closes the descriptor.
// Owned by the set below until done; a peer that never reads is cut off after
// a minute so descriptors cannot pile up.
class Lingerer : public EventSource, public std::enable_shared_from_this<Lingerer> {
 public:
  Lingerer(int fd, std::string bytes, bool shutdown_after)
      : fd_(fd), bytes_(std::move(bytes)), shutdown_after_(shutdown_after) {}

  static void Start(int fd, std::string bytes, bool shutdown_after) {
    auto self = std::make_shared<Lingerer>(fd, std::move(bytes), shutdown_after);
    Pending().insert(self);
    self->token_ = EventLoop::Instance().Add(fd, EPOLLOUT, self);
    if (self->token_ == 0) {
      self->Finish();
      return;
    }
    std::weak_ptr<Lingerer> weak = self;
    QTimer::singleShot(std::chrono::seconds(60), QCoreApplication::instance(), [weak] {
      if (auto s = weak.lock()) s->Finish();
    });
  }

  void OnEvents(std::uint32_t events) override {
    if (events & (EPOLLERR | EPOLLHUP)) {
      Finish();
      return;
    }
    while (offset_ < bytes_.size()) {
      ssize_t n = ::send(fd_, bytes_.data() + offset_, bytes_.size() - offset_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        break;
      }
      offset_ += static_cast<std::size_t>(n);
    }
    if (offset_ >= bytes_.size() && shutdown_after_) ::shutdown(fd_, SHUT_WR);
    Finish();
  }

 private:
  static std::set<std::shared_ptr<Lingerer>>& Pending() {
    static auto* pending = new std::set<std::shared_ptr<Lingerer>>();
    return *pending;
  }
  void Finish() {
    if (fd_ < 0) return;
    EventLoop::Instance().Remove(token_, fd_);
    ::close(fd_);
    fd_ = -1;
    auto keep = shared_from_this();  // erase below drops the set's reference
    Pending().erase(keep);
  }

  int fd_;
  std::string bytes_;
  std::size_t offset_ = 0;
  bool shutdown_after_;
  std::uint64_t token_ = 0;
};

void SetErrorFromErrno() { WSASetLastError(WsaFromErrno(errno)); }

// What BindDualStack returns when the machine has no IPv6 (none built in,
// or switched off): the caller then binds IPv4 alone.
constexpr int kNoIpv6 = -2;

int BoundStreamSocket(int family, unsigned port, bool v6only) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t length = 0;
  const char* any = family == AF_INET6 ? "::" : "0.0.0.0";
  ToSocketAddress(any, port, addr, length);
  int off = v6only ? 1 : 0;
  if ((family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int BindIpv4(unsigned port) { return BoundStreamSocket(AF_INET, port, false); }

// [::] with IPV6_V6ONLY off: IPv4 clients reach the same socket as
// IPv4-mapped addresses (RFC 3493 section 5.3).
int BindDualStack(unsigned port) {
  const int fd = BoundStreamSocket(AF_INET6, port, false);
  if (fd >= 0) return fd;
  if (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT || errno == EADDRNOTAVAIL) return kNoIpv6;
  return -1;
}

// A listener's socket: dual stack when asked and the machine has IPv6, else
// IPv4; -1 with errno.
int BindListenSocket(unsigned port, bool dualStack) {
  int fd = dualStack ? BindDualStack(port) : kNoIpv6;
  if (fd == kNoIpv6) fd = BindIpv4(port);
  return fd;
}

}  // namespace

int ProbeListenPort(unsigned port, bool dualStack) {
  if (port > 65535) return WSAEINVAL;
  int fd = BindListenSocket(port, dualStack);
  if (fd < 0) return WsaFromErrno(errno);
  ::close(fd);
  return 0;
}

CAsyncSocket::~CAsyncSocket() { Close(); }

bool CAsyncSocket::Create(unsigned port, bool dualStack) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) {
    WSASetLastError(WSAEINVAL);
    return false;
  }
  if (port > 65535) {
    WSASetLastError(WSAEINVAL);
    return false;
  }
  int fd = BindListenSocket(port, dualStack);
  if (fd < 0) {
    SetErrorFromErrno();
    return false;
  }
  fd_ = fd;
  return true;
}

bool CAsyncSocket::Listen(int backlog) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) {
    WSASetLastError(WSAENOTSOCK);
    return false;
  }
  if (::listen(fd_, backlog) != 0) {
    SetErrorFromErrno();
    return false;
  }
  listening_ = true;
  if (token_ == 0) token_ = EventLoop::Instance().Add(fd_, InterestLocked(), weak_from_this());
  if (token_ == 0) {
    // A listener the loop does not watch would never report a connection.
    SetErrorFromErrno();
    listening_ = false;
    return false;
  }
  return true;
}

unsigned CAsyncSocket::LocalPort() const {
  std::lock_guard<std::mutex> lock(mutex_);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  IpAddress address;
  unsigned port = 0;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      !FromSocketAddress(reinterpret_cast<const sockaddr*>(&addr), address, port)) {
    return 0;
  }
  return port;
}

bool CAsyncSocket::Accept(const std::shared_ptr<CAsyncSocket>& into) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0 || !listening_) {
      WSASetLastError(WSAEINVAL);
      return false;
    }
    fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      SetErrorFromErrno();
      return false;
    }
  }
  // Replies are whole texts sent at once; do not hold them back for Nagle.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return into->Adopt(fd);
}

bool CAsyncSocket::Adopt(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) {
    WSASetLastError(WSAEINVAL);
    ::close(fd);
    return false;
  }
  token_ = EventLoop::Instance().Add(fd, InterestLocked(), weak_from_this());
  if (token_ == 0) {
    // Unwatched, the connection would never be served nor closed: end it
    // now and let the caller go on with the next one.
    SetErrorFromErrno();
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void CAsyncSocket::PauseAccept(bool paused) {
  std::lock_guard<std::mutex> lock(mutex_);
  accept_paused_ = paused;
  UpdateInterestLocked();
}

void CAsyncSocket::PauseReceive(bool paused) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (receive_paused_ == paused) return;  // every held answer releases: no system call for nothing
  receive_paused_ = paused;
  UpdateInterestLocked();
  if (!paused) ScheduleTlsReadLocked(false);
}

bool CAsyncSocket::GetPeerName(std::string& address, unsigned& port) const {
  std::lock_guard<std::mutex> lock(mutex_);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    SetErrorFromErrno();
    return false;
  }
  IpAddress peer;
  if (!FromSocketAddress(reinterpret_cast<const sockaddr*>(&addr), peer, port)) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return false;
  }
  address = IpAddressText(peer);
  return true;
}

bool CAsyncSocket::SendableLocked() const {
  if (fd_ < 0) {
    WSASetLastError(WSAENOTSOCK);
    return false;
  }
  if (send_shut_) {
    WSASetLastError(WSAESHUTDOWN);
    return false;
  }
  return true;
}

int CAsyncSocket::Send(const void* data, int len) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!SendableLocked()) return SOCKET_ERROR;
  if (len <= 0) return 0;
  const char* bytes = static_cast<const char*>(data);
  std::size_t sent = 0;
  if (outbox_offset_ >= outbox_.size()) {
    long n = WriteLocked(bytes, static_cast<std::size_t>(len), ssl_ == nullptr);
    if (n < 0) return SOCKET_ERROR;
    sent = static_cast<std::size_t>(n);
    if (sent == static_cast<std::size_t>(len)) return len;
    outbox_.clear();
    outbox_offset_ = 0;
  }
  outbox_.append(bytes + sent, static_cast<std::size_t>(len) - sent);
  UpdateInterestLocked();
  return len;
}

int CAsyncSocket::SendChunk(const void* data, int len) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!SendableLocked()) return SOCKET_ERROR;
  if (len <= 0) return 0;
  if (outbox_offset_ < outbox_.size()) {
    WSASetLastError(WSAEWOULDBLOCK);
    return SOCKET_ERROR;
  }
  const char* bytes = static_cast<const char*>(data);
  long n = WriteLocked(bytes, static_cast<std::size_t>(len), ssl_ == nullptr);
  if (n < 0) return SOCKET_ERROR;
  if (n == 0 && ssl_ == nullptr) {
    WSASetLastError(WSAEWOULDBLOCK);
    return SOCKET_ERROR;
  }
  if (n < len) {
    outbox_.assign(bytes + n, static_cast<std::size_t>(len - n));
    outbox_offset_ = 0;
    UpdateInterestLocked();
  }
  return len;
}

long CAsyncSocket::WriteLocked(const char* data, std::size_t len, bool clear) {
  if (!clear) return WriteTlsLocked(data, len);
  ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  SetErrorFromErrno();
  return -1;
}

void CAsyncSocket::WaitWritable(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (fd_ < 0) return;
  if (outbox_offset_ < outbox_.size()) {
    drained_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [this] { return fd_ < 0 || outbox_offset_ >= outbox_.size(); });
    return;
  }
  pollfd p{fd_, POLLOUT, 0};
  lock.unlock();
  // A descriptor closed meanwhile only makes poll return early; the next
  // send sees the closed socket under the lock.
  ::poll(&p, 1, timeout_ms);
}

int CAsyncSocket::Receive(void* buf, int len) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  if (ssl_ != nullptr) return ReceiveTlsLocked(buf, len);
  ssize_t n = ::recv(fd_, buf, static_cast<std::size_t>(len), MSG_DONTWAIT);
  if (n < 0) {
    SetErrorFromErrno();
    return SOCKET_ERROR;
  }
  return static_cast<int>(n);
}

void CAsyncSocket::ShutdownSend() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0 || send_shut_) return;
  send_shut_ = true;
  if (outbox_offset_ >= outbox_.size()) ShutdownWriteLocked();
}

void CAsyncSocket::ShutdownWriteLocked() {
  // RFC 8446 section 6.1: the closing alert before the end of the stream.
  // It goes out like any queued bytes (the kernel may be full now); the
  // stream ends once it is out.
  if (tls_phase_ == TlsPhase::Open && QueueCloseNotifyLocked()) return;
  ::shutdown(fd_, SHUT_WR);
  shutdown_done_ = true;
}

void CAsyncSocket::Close() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (fd_ < 0) return;
  int fd = fd_;
  EventLoop::Instance().Remove(token_, fd);
  token_ = 0;
  std::string rest;
  if (ssl_ != nullptr) {
    rest = EndTlsLocked();
  } else if (outbox_offset_ < outbox_.size()) {
    rest = outbox_.substr(outbox_offset_);
  }
  fd_ = -1;
  outbox_.clear();
  outbox_offset_ = 0;
  bool shutdown_after = send_shut_ && !shutdown_done_;
  drained_.notify_all();
  lock.unlock();
  if (rest.empty() || QCoreApplication::instance() == nullptr) {
    ::close(fd);
  } else if (OnWindowThread()) {
    Lingerer::Start(fd, std::move(rest), shutdown_after);
  } else {
    // The event loop belongs to the window thread; the descriptor stays
    // open, unwatched, until the Lingerer takes it over there.
    PostToWindowThread([fd, rest = std::move(rest), shutdown_after]() mutable {
      Lingerer::Start(fd, std::move(rest), shutdown_after);
    });
  }
}

bool CAsyncSocket::LimitKernelSendBuffer(int bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

std::size_t CAsyncSocket::Unsent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outbox_.size() - outbox_offset_;
}

bool CAsyncSocket::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_ >= 0;
}

void CAsyncSocket::OnAccept(int) {}
void CAsyncSocket::OnReceive(int) {}
void CAsyncSocket::OnClose(int) {}

bool CAsyncSocket::HoldingBackLocked() const { return outbox_.size() - outbox_offset_ > kOutboxReadLimit; }

bool CAsyncSocket::NotReadingLocked() const { return receive_paused_ || HoldingBackLocked(); }

std::uint32_t CAsyncSocket::InterestLocked() const {
  if (listening_) return accept_paused_ ? 0u : static_cast<std::uint32_t>(EPOLLIN);
  std::uint32_t events = 0;
  // A peer that does not read its replies is not read from either: each
  // command it sends would otherwise add to what we hold for it, without
  // end. Its bytes wait in the kernel until it reads again.
  if (!peer_closed_ && !NotReadingLocked() && TlsReadableLocked()) events |= EPOLLIN | EPOLLRDHUP;
  if (ssl_ == nullptr || clear_bytes_ > 0 || tls_phase_ == TlsPhase::Open) {
    if (outbox_offset_ < outbox_.size()) events |= EPOLLOUT;
  }
  if (tls_wants_write_) events |= EPOLLOUT;
  return events;
}

void CAsyncSocket::UpdateInterestLocked() {
  if (fd_ < 0 || token_ == 0 || EventLoop::Instance().Modify(token_, fd_, InterestLocked())) return;
  // With a stale interest set a connection would stall (queued bytes never
  // sent) or spin (writable reported for an empty outbox). Ending it turns
  // that into an ordinary close: the peer sees the end, and the loop's
  // hang-up report reaches OnClose. A listener is left as it is: shutting
  // it down would stop it listening.
  if (!listening_) ::shutdown(fd_, SHUT_RDWR);
}

void CAsyncSocket::FlushOutboxLocked() {
  while (fd_ >= 0 && outbox_offset_ < outbox_.size()) {
    bool clear = ssl_ == nullptr || clear_bytes_ > 0;
    std::size_t len = clear_bytes_ > 0 ? clear_bytes_ : outbox_.size() - outbox_offset_;
    long n = WriteLocked(outbox_.data() + outbox_offset_, len, clear);
    if (n < 0) {
      outbox_offset_ = outbox_.size();  // the peer is gone; nothing more can be delivered
      clear_bytes_ = 0;
      break;
    }
    if (n == 0) {
      // The kernel is full, or the handshake has not finished: the rest
      // waits for the next writable report or the handshake's end.
      if (ssl_ != nullptr) UpdateInterestLocked();
      return;
    }
    outbox_offset_ += static_cast<std::size_t>(n);
    if (clear_bytes_ > 0) clear_bytes_ -= static_cast<std::size_t>(n);
  }
  outbox_.clear();
  outbox_offset_ = 0;
  if (send_shut_ && !shutdown_done_ && fd_ >= 0) ShutdownWriteLocked();
  UpdateInterestLocked();
  drained_.notify_all();
}

void CAsyncSocket::OnEvents(std::uint32_t events) {
  auto self = shared_from_this();  // a handler may drop the last owner
  bool listening;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return;
    if (events & EPOLLOUT) {
      if (tls_wants_write_) {
        // The session stopped on a full kernel; its own step goes on now.
        tls_wants_write_ = false;
        events |= EPOLLIN;
      }
      FlushOutboxLocked();
    }
    listening = listening_;
  }
  if (listening) {
    if (events & EPOLLIN) OnAccept(0);
    return;
  }
  if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
  int peeked;
  int error = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Readiness reported before the outbox filled is not acted on; a hang-up
    // or an error is, so that the connection still ends.
    bool hung_up = (events & (EPOLLHUP | EPOLLERR)) != 0;
    if (fd_ < 0 || peer_closed_ || (NotReadingLocked() && !hung_up)) return;
    if (ssl_ != nullptr) {
      peeked = PeekTlsLocked(hung_up, error);
      if (peeked < 0) return;
    } else {
      char c;
      ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      peeked = static_cast<int>(n);
      if (n < 0) error = WsaFromErrno(errno);
    }
    if (peeked <= 0) {
      // Data drained and the peer closed (FIN) or the network reset it.
      peer_closed_ = true;
      UpdateInterestLocked();
    }
  }
  if (peeked > 0) {
    OnReceive(0);
    if (ssl_ != nullptr) {
      std::lock_guard<std::mutex> lock(mutex_);
      ScheduleTlsReadLocked(true);
    }
  } else {
    OnClose(error);
  }
}

}  // namespace platform
