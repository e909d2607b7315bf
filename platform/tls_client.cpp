#include "platform/tls_client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace platform {
namespace {

// Made on first use and kept for the process: the trust store is read once.
SSL_CTX* ClientContext() {
  static SSL_CTX* const context = [] {
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    if (made == nullptr) return made;
    SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
    SSL_CTX_set_options(made, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // Without a readable store every verified handshake fails, which is
    // the answer `verify` must give then; opportunistic TLS needs none.
    SSL_CTX_set_default_verify_paths(made);
    return made;
  }();
  return context;
}

bool IsIpv4(const std::string& name) {
  in_addr parsed{};
  return inet_pton(AF_INET, name.c_str(), &parsed) == 1;
}

// Why the last call on `ssl` failed, for the log; the error queue emptied.
std::string Failure(SSL* ssl, int rc) {
  const int error = SSL_get_error(ssl, rc);
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
  }
  if (error == SSL_ERROR_ZERO_RETURN) return "connection closed";
  // On a blocking socket a wanted retry means its time-out ran out.
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return "timed out";
  if (error == SSL_ERROR_SYSCALL) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return "timed out";
    return errno == 0 ? "connection closed" : std::strerror(errno);
  }
  return "TLS error " + std::to_string(error);
}

// OpenSSL writes to the socket without MSG_NOSIGNAL: while one of its calls
// runs, a peer that has gone raises no SIGPIPE for this thread (one that
// became pending is taken back), whatever the process does with it.
class QuietPipe {
 public:
  QuietPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~QuietPipe() {
    if (!wasPending_) {
      const timespec none{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  QuietPipe(const QuietPipe&) = delete;
  QuietPipe& operator=(const QuietPipe&) = delete;

 private:
  sigset_t pipe_, old_;
  bool wasPending_ = false;
};

}  // namespace

TlsClientSession::~TlsClientSession() {
  QuietPipe quiet;
  // Our close_notify (RFC 8446 section 6.1); the peer's is not waited for.
  if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  SSL_free(ssl_);
  ERR_clear_error();
}

std::unique_ptr<TlsClientSession> TlsClientSession::Start(int fd, const std::string& peerName, bool verify,
                                                          std::string& why) {
  SSL_CTX* context = ClientContext();
  SSL* ssl = context != nullptr ? SSL_new(context) : nullptr;
  if (ssl == nullptr) {
    why = "cannot make a TLS session";
    ERR_clear_error();
    return nullptr;
  }
  std::unique_ptr<TlsClientSession> session(new TlsClientSession(ssl));
  // RFC 6066 section 3: SNI carries host names only, never an address.
  const bool numeric = IsIpv4(peerName);
  bool ok = SSL_set_fd(ssl, fd) == 1 && (numeric || SSL_set_tlsext_host_name(ssl, peerName.c_str()) == 1);
  if (ok && verify) {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    ok = numeric ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), peerName.c_str()) == 1
                 : SSL_set1_host(ssl, peerName.c_str()) == 1;
  }
  if (!ok) {
    why = "cannot set up the TLS session";
    ERR_clear_error();
    return nullptr;
  }
  QuietPipe quiet;
  const int rc = SSL_connect(ssl);
  if (rc != 1) {
    const long result = SSL_get_verify_result(ssl);
    why = verify && result != X509_V_OK
              ? std::string("certificate not verified: ") + X509_verify_cert_error_string(result)
              : Failure(ssl, rc);
    ERR_clear_error();
    return nullptr;
  }
  return session;
}

bool TlsClientSession::Send(std::string_view bytes, std::string& why) {
  QuietPipe quiet;
  while (!bytes.empty()) {
    std::size_t written = 0;
    const int rc = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written);
    if (rc != 1) {
      why = Failure(ssl_, rc);
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

long TlsClientSession::Receive(char* buffer, std::size_t size, std::string& why) {
  std::size_t got = 0;
  const int rc = SSL_read_ex(ssl_, buffer, size, &got);
  if (rc == 1) return static_cast<long>(got);
  if (SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN) return 0;
  why = Failure(ssl_, rc);
  // A close without close_notify reads as "connection closed" too.
  return why == "connection closed" ? 0 : -1;
}

std::string TlsClientSession::Version() const { return SSL_get_version(ssl_); }

}  // namespace platform
