// One connection of a service driven through its real read handler as the
// window thread drives it: the server end of a socketpair is the record's
// socket on the real event loop, the test speaks on the other end, plainly
// or, after an upgrade, through a TLS client of its own.
#pragma once

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/tls_credentials.h"
#include "fake_server.h"
#include "loop_helpers.h"

namespace testing_support {

// A self-signed pair for "localhost" in the current folder, loaded.
inline std::shared_ptr<platform::TlsCredentials> TestCredentials() {
  std::string error;
  if (!platform::MakeSelfSignedCertificate("localhost", "cert.pem", "key.pem", error)) return nullptr;
  return platform::TlsCredentials::Load("cert.pem", "key.pem", error);
}

class SessionDriver : public ConnectionEvents {
 public:
  using Handler = void (*)(ServerContext&, CClientSocket*, int);

  SessionDriver(FakeServer& server, ConnectionKind kind, Handler handler) : server_(server), handler_(handler) {
    std::signal(SIGPIPE, SIG_IGN);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    client_ = ends[0];
    ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    socket_ = std::make_shared<CClientSocket>(this);
    socket_->Adopt(ends[1]);
    ConnectionRecord record;
    record.socket = socket_;
    record.peerAddress = "127.0.0.1";
    record.kind = kind;
    server_.connections.push_back(std::move(record));
  }
  ~SessionDriver() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    server_.connections.clear();
    if (socket_) socket_->Close();
    ::close(client_);
  }

  CClientSocket& Socket() { return *socket_; }
  bool Open() const { return server_.FindConnection(socket_.get()) >= 0; }

  // Sends `bytes` (in clear, or through TLS once it is up) and returns what
  // comes back until `lines` reply lines are in or `waitMs` passes.
  std::string Say(const std::string& bytes, int lines = 1, int waitMs = 3000) {
    if (ssl_ == nullptr) {
      ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } else {
      WhilePumping([&] { SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())); });
    }
    return Replies(lines, waitMs);
  }
  std::string Replies(int lines, int waitMs) {
    std::string got;
    int seen = 0;
    auto count = [&](char c) {
      got.push_back(c);
      if (c == '\n') ++seen;
    };
    if (ssl_ == nullptr) {
      PumpUntil(
          [&] {
            server_.FinishCommits();
            char c;
            while (seen < lines && ::recv(client_, &c, 1, MSG_DONTWAIT) == 1) count(c);
            return seen >= lines;
          },
          std::chrono::milliseconds(waitMs));
      return got;
    }
    // A reader thread with a deadline: the loop turns meanwhile.
    timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
    ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    WhilePumping([&] {
      char c;
      while (seen < lines && SSL_read(ssl_, &c, 1) == 1) count(c);
    });
    return got;
  }

  // The client's side of the handshake; true when it finished.
  bool Handshake() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, client_);
    timeval tv{5, 0};  // a server that never answers fails the test, not hangs it
    ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bool ok = false;
    WhilePumping([&] { ok = SSL_connect(ssl_) == 1; });
    return ok;
  }

  void ProcessPendingRead(CClientSocket* socket) override {
    int index = server_.FindConnection(socket);
    if (index >= 0) handler_(server_, socket, index);
  }
  void OnPeerClose(CClientSocket* socket) override {
    int index = server_.FindConnection(socket);
    if (index >= 0) server_.CloseConnection(socket, index);
  }

 private:
  void WhilePumping(const std::function<void()>& client) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      client();
      done = true;
    });
    PumpUntil([&] {
      server_.FinishCommits();
      return done.load();
    });
    t.join();
  }

  FakeServer& server_;
  Handler handler_;
  std::shared_ptr<CClientSocket> socket_;
  int client_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace testing_support
