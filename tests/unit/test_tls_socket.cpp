// TLS in the socket layer: the conversation above sees the same plain bytes
// as in clear, the clear reply to STARTTLS goes out before the handshake,
// the ordered send path holds for worker threads, and a handshake that is
// garbage, cut short or never finished ends only its own connection.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <csignal>

#include <atomic>
#include <thread>

#include "platform/async_socket.h"
#include "platform/tls_credentials.h"
#include "platform/winsock_errors.h"
#include "loop_helpers.h"

using namespace testing_support;
using platform::CAsyncSocket;

namespace {

// The service side: echoes what it receives (at most `readSize` bytes per
// notification), and notes the close.
class EchoSocket : public CAsyncSocket {
 public:
  int readSize = 4096;
  std::string received;
  std::atomic<bool> closed{false};
  void OnReceive(int) override {
    // One Receive for each notification and no loop: whatever exceeds readSize reaches the service
    // only if the socket layer notifies again, which the tests with a small readSize depend on.
    std::string buf(static_cast<std::size_t>(readSize), '\0');
    int n = Receive(buf.data(), readSize);
    if (n > 0) {
      received.append(buf.data(), static_cast<std::size_t>(n));
      Send(buf.data(), n);
    }
  }
  void OnClose(int) override { closed = true; }
};

class Listener : public CAsyncSocket {
 public:
  std::vector<std::shared_ptr<EchoSocket>> accepted;
  std::shared_ptr<platform::TlsCredentials> tls;  // null: the test starts TLS itself
  int timeoutMs = CAsyncSocket::kHandshakeTimeoutMs;
  void OnAccept(int) override {
    auto s = std::make_shared<EchoSocket>();
    if (!Accept(s)) return;
    // TLS starts before the socket joins `accepted`. Connect waits for that list to grow, so a
    // test that sets `tls` gets a socket already in TLS mode, and its first Send cannot slip out
    // in clear.
    if (tls) s->StartTls(tls, timeoutMs);
    accepted.push_back(s);
  }
};

class TlsSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a connection whose peer has gone raises SIGPIPE, which by default ends the whole
    // test process. Ignored, the write just fails.
    std::signal(SIGPIPE, SIG_IGN);
    std::string error;
    ASSERT_TRUE(platform::MakeSelfSignedCertificate("localhost", "cert.pem", "key.pem", error)) << error;
    credentials = platform::TlsCredentials::Load("cert.pem", "key.pem", error);
    ASSERT_NE(credentials, nullptr) << error;
    // Port 0 lets the system pick a free port; Connect asks LocalPort for the number.
    ASSERT_TRUE(listener->Create(0));
    ASSERT_TRUE(listener->Listen(SOMAXCONN));
    // A client context checks no peer certificate by default, so the self-signed one is accepted
    // without a trust store.
    client_ctx = SSL_CTX_new(TLS_client_method());
  }
  // TearDown also runs after a failed SetUp; client_ctx is then still null, which SSL_CTX_free
  // accepts.
  void TearDown() override { SSL_CTX_free(client_ctx); }

  // A connection accepted by the listener; the client's descriptor.
  int Connect(std::shared_ptr<EchoSocket>* server = nullptr) {
    std::size_t before = listener->accepted.size();
    int fd = ConnectLoopback(static_cast<int>(listener->LocalPort()));
    // The accept happens only while the loop turns. If it never comes, `*server` stays null for
    // the caller's ASSERT_NE to catch; an ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(PumpUntil([&] { return listener->accepted.size() > before; }));
    if (server != nullptr && listener->accepted.size() > before) *server = listener->accepted.back();
    return fd;
  }

  // Runs `client` on a thread of its own while the event loop turns.
  void WhilePumping(const std::function<void()>& client) {
    // The client's calls block until the service answers, and the service answers only while this
    // thread turns the loop, so the two need separate threads. The join also makes what the client
    // stored in the test's locals visible to the checks after it.
    std::atomic<bool> done{false};
    std::thread t([&] {
      client();
      done = true;
    });
    EXPECT_TRUE(PumpUntil([&] { return done.load(); }, std::chrono::seconds(30)));
    t.join();
  }

  SSL* ClientSession(int fd) {
    SSL* ssl = SSL_new(client_ctx);
    // SSL_set_fd does not hand over the descriptor: SSL_free leaves it open, and each test closes
    // it itself.
    SSL_set_fd(ssl, fd);
    return ssl;
  }

  // One SSL_read yields at most one record, 16384 bytes of plain text, hence the loop. An error or
  // a close returns fewer bytes than asked, and a last read is not trimmed, so both shortage and
  // surplus show in the caller's comparison.
  static std::string ReadExactly(SSL* ssl, std::size_t size) {
    std::string got;
    char buf[16384];
    while (got.size() < size) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  ScopedTempDir dir;
  std::shared_ptr<platform::TlsCredentials> credentials;
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  SSL_CTX* client_ctx = nullptr;
};

}  // namespace

TEST_F(TlsSocket, ImplicitTlsCarriesThePlainBytesBothWays) {
  listener->tls = credentials;
  std::shared_ptr<EchoSocket> server;
  int fd = Connect(&server);
  ASSERT_NE(server, nullptr);
  // Sent before the handshake: waits for it, then goes out encrypted.
  server->Send("+OK hello\r\n", 11);
  std::string greeting, echo;
  std::string version;
  WhilePumping([&] {
    SSL* ssl = ClientSession(fd);
    if (SSL_connect(ssl) == 1) {
      version = SSL_get_version(ssl);
      greeting = ReadExactly(ssl, 11);
      SSL_write(ssl, "USER a\r\n", 8);
      echo = ReadExactly(ssl, 8);
    }
    SSL_free(ssl);
  });
  EXPECT_EQ(greeting, "+OK hello\r\n");
  EXPECT_EQ(echo, "USER a\r\n");
  // The client context sets no version limits, so the two ends settle on the highest version they
  // share, and both must report the same one.
  EXPECT_EQ(version, "TLSv1.3");
  EXPECT_EQ(server->TlsVersion(), "TLSv1.3");
  ::close(fd);
  // SSL_free sends no closing alert, so the service has only the end of the connection to go by,
  // and OnClose must still come.
  EXPECT_TRUE(PumpUntil([&] { return server->closed.load(); }));
}

TEST_F(TlsSocket, TheClearReplyGoesOutBeforeTheHandshakeBegins) {
  std::shared_ptr<EchoSocket> server;
  int fd = Connect(&server);
  ASSERT_NE(server, nullptr);
  // STARTTLS: the reply in clear, then TLS from the next byte on.
  server->Send("220 go ahead\r\n", 14);
  ASSERT_TRUE(server->StartTls(credentials));
  EXPECT_FALSE(server->StartTls(credentials));  // once per connection
  server->Send("after\r\n", 7);
  std::string clear, after;
  WhilePumping([&] {
    // Exactly as long as the reply, so later bytes stay in the descriptor for SSL_connect. Had
    // "after" left in clear, the handshake would read it in place of a TLS record and fail,
    // leaving `after` empty.
    char buf[14];
    std::size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    clear.assign(buf, got);
    SSL* ssl = ClientSession(fd);
    if (SSL_connect(ssl) == 1) after = ReadExactly(ssl, 7);
    SSL_free(ssl);
  });
  EXPECT_EQ(clear, "220 go ahead\r\n");
  EXPECT_EQ(after, "after\r\n");
  ::close(fd);
}

TEST_F(TlsSocket, DecryptedBytesTheServiceHasNotReadYetAreStillDelivered) {
  listener->tls = credentials;
  std::shared_ptr<EchoSocket> server;
  int fd = Connect(&server);
  ASSERT_NE(server, nullptr);
  server->readSize = 100;  // a record of 16 KiB takes many notifications
  // Goes out as records of 16384, 16384 and 7232 bytes. Once a record is decrypted its remainder
  // no longer makes the descriptor readable, so further notifications must come from the socket
  // layer itself.
  std::string sent(40000, 'a');
  // 100 is no multiple of 26, so neighbouring pieces differ (the first starts with 'a', the second
  // with 'w') and a lost or swapped piece shows.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  std::string echo;
  WhilePumping([&] {
    SSL* ssl = ClientSession(fd);
    if (SSL_connect(ssl) == 1) {
      SSL_write(ssl, sent.data(), static_cast<int>(sent.size()));
      echo = ReadExactly(ssl, sent.size());
    }
    SSL_free(ssl);
  });
  EXPECT_TRUE(echo == sent) << echo.size();
  ::close(fd);
}

TEST_F(TlsSocket, HeldInputIsDeliveredWhenTheServiceReadsAgain) {
  listener->tls = credentials;
  std::shared_ptr<EchoSocket> server;
  int fd = Connect(&server);
  ASSERT_NE(server, nullptr);
  server->readSize = 1000;
  std::string sent(10000, 'h');
  SSL* ssl = ClientSession(fd);
  WhilePumping([&] {
    if (SSL_connect(ssl) == 1) {
      // The one-byte round trip proves the handshake is over before the pause. It also accounts
      // for the 1 in the sizes below.
      SSL_write(ssl, "x", 1);
      ReadExactly(ssl, 1);
    }
  });
  server->PauseReceive(true);
  WhilePumping([&] { SSL_write(ssl, sent.data(), static_cast<int>(sent.size())); });
  // The condition is never true: this simply turns the loop for 200 ms, time enough for input that
  // should be held to show up.
  PumpUntil([] { return false; }, std::chrono::milliseconds(200));
  std::size_t before = server->received.size();
  EXPECT_LE(before, 1u + 1000u);  // at most what the notification in flight took
  server->PauseReceive(false);
  // The client writes nothing more, so resuming must itself restart delivery, up to 10001 bytes in
  // all.
  EXPECT_TRUE(PumpUntil([&] { return server->received.size() == 1 + sent.size(); }));
  SSL_free(ssl);
  ::close(fd);
}

TEST_F(TlsSocket, WorkerChunksAndCloseDeliverEveryByteEncryptedInOrder) {
  listener->tls = credentials;
  std::shared_ptr<EchoSocket> server;
  int fd = Connect(&server);
  ASSERT_NE(server, nullptr);
  // The chunks add up to about 2 MB, far beyond this buffer, and the client pauses after each
  // read, so SendChunk is driven into WSAEWOULDBLOCK.
  ASSERT_TRUE(server->LimitKernelSendBuffer(16384));
  constexpr int kChunks = 2000;
  std::string expected;
  for (int i = 0; i < kChunks; ++i) expected += "W" + std::to_string(i) + std::string(1000, 'w') + "\r\n";
  std::string got;
  bool clean_end = false;
  std::atomic<bool> reading{true};
  std::thread client([&] {
    SSL* ssl = ClientSession(fd);
    if (SSL_connect(ssl) == 1) {
      char buf[4096];
      for (;;) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
          // SSL_ERROR_ZERO_RETURN means the peer's closing alert arrived; a connection that merely
          // ended gives another error.
          clean_end = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
          break;
        }
        got.append(buf, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
    SSL_free(ssl);
    reading = false;
  });
  std::atomic<bool> sent{false};
  std::thread worker([&] {
    std::size_t at = 0;
    for (int i = 0; i < kChunks; ++i) {
      // 'W', 1000 fill bytes and CR LF make 1003, plus the digits: 1004 for chunk 7, 1007 for
      // chunk 1999.
      std::size_t size = std::to_string(i).size() + 1003;
      // A refused chunk is offered again whole, so the final comparison holds only if a refusal
      // takes none of its bytes.
      while (server->SendChunk(expected.data() + at, static_cast<int>(size)) == platform::SOCKET_ERROR) {
        ASSERT_EQ(platform::WSAGetLastError(), platform::WSAEWOULDBLOCK);
        server->WaitWritable(30);
      }
      at += size;
    }
    sent = true;
  });
  EXPECT_TRUE(PumpUntil([&] { return sent.load(); }, std::chrono::seconds(30)));
  worker.join();
  // Closed with records still owed: they and the closing alert still go.
  server->ShutdownSend();
  server->Close();
  EXPECT_TRUE(PumpUntil([&] { return !reading.load(); }, std::chrono::seconds(30)));
  client.join();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_TRUE(clean_end);
  ::close(fd);
}

TEST_F(TlsSocket, ABrokenHandshakeEndsOnlyItsOwnConnection) {
  listener->tls = credentials;
  // Short, so that the silent cases run into the handshake limit well inside the 5 seconds each
  // case is given.
  listener->timeoutMs = 300;
  // A real client hello, made in memory, to cut at every length.
  std::string hello;
  {
    SSL* ssl = SSL_new(client_ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The session now owns both BIOs and SSL_free releases them, so the hello must be copied out
    // first.
    SSL_set_bio(ssl, in, out);
    // Cannot succeed, as `in` is empty, but the client hello is in `out` by the time it gives up.
    SSL_connect(ssl);
    char* bytes = nullptr;
    long size = BIO_get_mem_data(out, &bytes);
    hello.assign(bytes, static_cast<std::size_t>(size));
    SSL_free(ssl);
  }
  ASSERT_GT(hello.size(), 100u);
  struct Case {
    const char* label;
    std::string bytes;
    bool hangUp;  // the client closes after the bytes; else it waits silently
  };
  std::vector<Case> cases = {
      {"garbage", "EHLO not a client hello\r\n", false},
      {"nothing, then silence", "", false},
      {"a record header only, then silence", hello.substr(0, 5), false},
  };
  // Runs from 0, a hang-up without a byte, to one byte short of the whole hello.
  for (std::size_t cut = 0; cut < hello.size(); ++cut) cases.push_back({"cut", hello.substr(0, cut), true});
  for (const Case& c : cases) {
    std::shared_ptr<EchoSocket> server;
    int fd = Connect(&server);
    ASSERT_NE(server, nullptr) << c.label;
    if (!c.bytes.empty()) {
      ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
    }
    // Closes the sending side only: the service sees the end of input while the client's
    // descriptor stays open.
    if (c.hangUp) ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(PumpUntil([&] { return server->closed.load(); }, std::chrono::seconds(5)))
        << c.label << " " << c.bytes.size();
    EXPECT_FALSE(server->TlsFailure().empty()) << c.label << " " << c.bytes.size();
    EXPECT_TRUE(server->received.empty()) << c.label;
    // The listener's list keeps every accepted socket alive until the fixture goes, so each is
    // closed here.
    server->Close();
    ::close(fd);
  }
  // The listener still serves a whole handshake.
  std::shared_ptr<EchoSocket> server;
  // The 300 ms handshake limit still applies to this connection.
  int fd = Connect(&server);
  std::string echo;
  WhilePumping([&] {
    SSL* ssl = ClientSession(fd);
    if (SSL_connect(ssl) == 1) {
      SSL_write(ssl, "ok\r\n", 4);
      echo = ReadExactly(ssl, 4);
    }
    SSL_free(ssl);
  });
  EXPECT_EQ(echo, "ok\r\n");
  ::close(fd);
}
