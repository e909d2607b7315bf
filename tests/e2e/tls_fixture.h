// For tests that speak TLS to the server: a self-signed pair made by the
// server binary, the certificate's fingerprints in the forms clients pin,
// and a TLS client on an e2e::Client's socket for byte-exact conversations
// after STARTTLS or STLS.
#pragma once

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "mail_fixture.h"

namespace e2e {

// A self-signed pair for `host` from `larkpost --make-cert`, moved into
// place under the names given, so that a reload never reads half a file.
inline void MakeCert(const ServerProcess& server, const std::string& host, const std::string& cert = "tls-cert.pem",
                     const std::string& key = "tls-key.pem") {
  ASSERT_EQ(RunShell("cd '" + server.Dir() + "' && ASAN_OPTIONS=detect_leaks=0 '" + LARKPOST_BINARY + "' --make-cert " +
                     host + " >/dev/null 2>&1 && mv tls-cert.pem " + cert + ".new && mv " + "tls-key.pem " + key +
                     ".new && mv " + cert + ".new " + cert + " && mv " + key + ".new " + key)
                .status,
            0);
}

// The base64 SHA-256 of a certificate's public key info (a browser's pin).
inline std::string SpkiPin(const std::string& cert_path) {
  std::string out = Shell("openssl x509 -in '" + cert_path +
                          "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | "
                          "base64 -w0");
  EXPECT_EQ(out.size(), 44u) << out;
  return out;
}

// The colon-separated MD5 fingerprint of a certificate, as fetchmail
// reports and pins it.
inline std::string Md5Fingerprint(const std::string& cert_path) {
  std::string out = Shell("openssl x509 -in '" + cert_path + "' -noout -md5 -fingerprint | cut -d= -f2");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  EXPECT_EQ(out.size(), 47u) << out;
  return out;
}

// A TLS client over a connected socket it does not own, which it makes
// non-blocking; no certificate check (the tests' pairs are self-signed).
class TlsOver {
 public:
  explicit TlsOver(int fd) : fd_(fd) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
  }
  ~TlsOver() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  TlsOver(const TlsOver&) = delete;
  TlsOver& operator=(const TlsOver&) = delete;

  bool Handshake(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int r;
    while ((r = SSL_connect(ssl_)) != 1) {
      if (!WaitFor(r, deadline)) return false;
    }
    return true;
  }
  void Send(const std::string& bytes) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    int r;
    while ((r = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))) <= 0) {
      if (!WaitFor(r, deadline)) return;
    }
  }
  // What arrives until the text ends with `tail`, the peer closes or the
  // time is up (an empty tail: all that comes within the time).
  std::string ReadUntil(const std::string& tail, std::chrono::milliseconds timeout = 5s) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (tail.empty() || !out.ends_with(tail)) {
      char buf[4096];
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (!WaitFor(n, deadline)) {
        break;
      }
    }
    return out;
  }
  std::string Say(const std::string& line, const std::string& tail = "\r\n") {
    Send(line);
    return ReadUntil(tail);
  }

 private:
  // After a call that returned r: waits for what OpenSSL wants; false when
  // the time is up or the session is over.
  bool WaitFor(int r, std::chrono::steady_clock::time_point deadline) {
    int error = SSL_get_error(ssl_, r);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) == 1;
  }

  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace e2e
