// The TLS side of the asynchronous socket: the session runs on the
// descriptor itself (a non-blocking socket BIO), driven by the same epoll
// reports as the clear connection, under the socket's lock, so worker
// threads' sends and the window thread's reads never meet inside OpenSSL.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <climits>
#include <csignal>

#include "platform/async_socket.h"
#include "platform/tls_credentials.h"
#include "platform/window_thread.h"
#include "platform/winsock_errors.h"

namespace platform {

namespace {

std::string LastTlsError(int sslError) {
  unsigned long code = ERR_peek_last_error();
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : "TLS error " + std::to_string(code);
  }
  if (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN) return "the peer closed the connection";
  return "TLS error";
}

int ClampLength(std::size_t len) { return len > INT_MAX ? INT_MAX : static_cast<int>(len); }

}  // namespace

bool CAsyncSocket::StartTls(const std::shared_ptr<TlsCredentials>& credentials, int handshakeTimeoutMs) {
  // OpenSSL's socket writes cannot pass MSG_NOSIGNAL: a peer that vanished
  // must not end the process, whoever set the process up.
  static const bool quiet = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)quiet;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0 || listening_ || ssl_ != nullptr || credentials == nullptr) return false;
    ERR_clear_error();
    // The session holds its own reference to the context, so a reload that
    // replaces the credentials leaves running sessions as they are.
    ssl_ = SSL_new(credentials->Context());
    if (ssl_ == nullptr) return false;
    // Sends are retried from the outbox, whose buffer moves as it grows;
    // each record the kernel takes counts, so the outbox shrinks by records.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_set_fd(ssl_, fd_) != 1) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      return false;
    }
    SSL_set_accept_state(ssl_);
    tls_phase_ = TlsPhase::Handshake;
    clear_bytes_ = outbox_.size() - outbox_offset_;
    UpdateInterestLocked();
  }
  if (handshakeTimeoutMs > 0 && QCoreApplication::instance() != nullptr) {
    // A peer that never finishes its handshake costs a descriptor and a
    // session, never a thread; it is cut off here.
    std::weak_ptr<CAsyncSocket> weak = weak_from_this();
    QTimer::singleShot(std::chrono::milliseconds(handshakeTimeoutMs), QCoreApplication::instance(), [weak] {
      if (auto socket = weak.lock()) socket->OnHandshakeTimeout();
    });
  }
  return true;
}

bool CAsyncSocket::TlsStarted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tls_phase_ != TlsPhase::Off;
}

std::string CAsyncSocket::TlsVersion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ssl_ == nullptr || tls_phase_ != TlsPhase::Open) return {};
  return SSL_get_version(ssl_);
}

std::string CAsyncSocket::TlsFailure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tls_failure_;
}

bool CAsyncSocket::TlsReadableLocked() const {
  if (ssl_ == nullptr) return true;
  // Before the clear reply to STARTTLS is out, the handshake must not
  // start: its first record would overtake the reply.
  return clear_bytes_ == 0 && tls_phase_ != TlsPhase::Failed;
}

long CAsyncSocket::WriteTlsLocked(const char* data, std::size_t len) {
  if (tls_phase_ != TlsPhase::Open) return 0;  // waits for the handshake's end
  ERR_clear_error();
  int n = SSL_write(ssl_, data, ClampLength(len));
  if (n > 0) return n;
  int error = SSL_get_error(ssl_, n);
  if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) return 0;
  tls_failure_ = LastTlsError(error);
  WSASetLastError(WSAECONNRESET);
  return -1;
}

int CAsyncSocket::ReceiveTlsLocked(void* buf, int len) {
  if (tls_phase_ != TlsPhase::Open || len <= 0) {
    WSASetLastError(WSAEWOULDBLOCK);
    return SOCKET_ERROR;
  }
  ERR_clear_error();
  int n = SSL_read(ssl_, buf, len);
  if (n > 0) return n;
  int error = SSL_get_error(ssl_, n);
  switch (error) {
    case SSL_ERROR_ZERO_RETURN: return 0;  // the peer's closing alert
    case SSL_ERROR_WANT_WRITE:
      tls_wants_write_ = true;
      UpdateInterestLocked();
      [[fallthrough]];
    case SSL_ERROR_WANT_READ: WSASetLastError(WSAEWOULDBLOCK); return SOCKET_ERROR;
    default:
      tls_failure_ = LastTlsError(error);
      WSASetLastError(WSAECONNRESET);
      return SOCKET_ERROR;
  }
}

bool CAsyncSocket::DriveHandshakeLocked() {
  ERR_clear_error();
  int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    tls_phase_ = TlsPhase::Open;
    tls_wants_write_ = false;
    FlushOutboxLocked();  // what the service sent meanwhile
    return true;
  }
  int error = SSL_get_error(ssl_, result);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    tls_wants_write_ = error == SSL_ERROR_WANT_WRITE;
    UpdateInterestLocked();
    return true;
  }
  FailTlsLocked(LastTlsError(error));
  return false;
}

void CAsyncSocket::FailTlsLocked(std::string why) {
  tls_failure_ = std::move(why);
  tls_phase_ = TlsPhase::Failed;
  tls_wants_write_ = false;
  UpdateInterestLocked();
}

int CAsyncSocket::PeekTlsLocked(bool hung_up, int& error) {
  if (clear_bytes_ > 0 || tls_phase_ == TlsPhase::Failed) {
    // Only an end is acted on here: the handshake waits for the clear reply.
    if (!hung_up && tls_phase_ != TlsPhase::Failed) return -1;
    error = WSAECONNABORTED;
    return 0;
  }
  if (tls_phase_ == TlsPhase::Handshake) {
    if (!DriveHandshakeLocked()) {
      error = WSAECONNABORTED;
      return 0;
    }
    if (tls_phase_ != TlsPhase::Open) return -1;
  }
  ERR_clear_error();
  char c;
  int n = SSL_peek(ssl_, &c, 1);
  if (n > 0) {
    tls_pending_seen_ = SSL_pending(ssl_);
    return 1;
  }
  int sslError = SSL_get_error(ssl_, n);
  switch (sslError) {
    case SSL_ERROR_WANT_READ: return -1;
    case SSL_ERROR_WANT_WRITE:
      tls_wants_write_ = true;
      UpdateInterestLocked();
      return -1;
    case SSL_ERROR_ZERO_RETURN: return 0;
    default:
      // A cut without the closing alert, a reset, or a record that does not
      // decrypt: the connection is over either way.
      tls_failure_ = LastTlsError(sslError);
      error = WSAECONNRESET;
      return 0;
  }
}

void CAsyncSocket::ScheduleTlsReadLocked(bool after_progress) {
  if (ssl_ == nullptr || tls_phase_ != TlsPhase::Open || fd_ < 0 || peer_closed_ || tls_read_scheduled_) return;
  if (NotReadingLocked()) return;
  int pending = SSL_pending(ssl_);
  if (pending <= 0 || (after_progress && pending >= tls_pending_seen_)) return;
  // The kernel no longer reports these bytes as readable: they were read
  // with the record that holds them.
  tls_read_scheduled_ = true;
  std::weak_ptr<CAsyncSocket> weak = weak_from_this();
  PostToWindowThread([weak] {
    auto socket = weak.lock();
    if (socket == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(socket->mutex_);
      socket->tls_read_scheduled_ = false;
    }
    socket->OnEvents(EPOLLIN);
  });
}

void CAsyncSocket::OnHandshakeTimeout() {
  auto self = shared_from_this();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0 || peer_closed_ || tls_phase_ != TlsPhase::Handshake) return;
    FailTlsLocked("the handshake timed out");
    peer_closed_ = true;
    UpdateInterestLocked();
  }
  OnClose(WSAETIMEDOUT);
}

bool CAsyncSocket::QueueCloseNotifyLocked() {
  if (tls_closed_) return false;
  std::string alert = WriteToMemoryLocked(false);
  if (alert.empty()) return false;
  outbox_ = std::move(alert);
  outbox_offset_ = 0;
  clear_bytes_ = outbox_.size();  // already records: sent as they are
  FlushOutboxLocked();
  return true;
}

std::string CAsyncSocket::WriteToMemoryLocked(bool with_outbox) {
  // A record half taken by the kernel continues in memory, as the retry
  // below writes its remainder first.
  std::string bytes;
  tls_closed_ = true;
  BIO* memory = BIO_new(BIO_s_mem());
  if (memory == nullptr) return bytes;
  SSL_set0_wbio(ssl_, memory);
  ERR_clear_error();
  while (with_outbox && outbox_offset_ < outbox_.size()) {
    int n = SSL_write(ssl_, outbox_.data() + outbox_offset_, ClampLength(outbox_.size() - outbox_offset_));
    if (n <= 0) break;
    outbox_offset_ += static_cast<std::size_t>(n);
  }
  SSL_shutdown(ssl_);
  char* data = nullptr;
  long size = BIO_get_mem_data(memory, &data);
  if (size > 0) bytes.assign(data, static_cast<std::size_t>(size));
  return bytes;
}

std::string CAsyncSocket::EndTlsLocked() {
  std::string rest;
  if (clear_bytes_ > 0) {
    // Bytes ready for the kernel as they are: the clear reply before a
    // handshake that never began, or the closing alert.
    rest = outbox_.substr(outbox_offset_, clear_bytes_);
    clear_bytes_ = 0;
  } else if (tls_phase_ == TlsPhase::Open && !tls_closed_) {
    // The records still owed, and the closing alert, are made into memory
    // and sent by the event loop after the close, like clear bytes.
    rest = WriteToMemoryLocked(true);
  }
  SSL_free(ssl_);
  ssl_ = nullptr;
  return rest;
}

}  // namespace platform
