// The ordered send path: nothing cut, nothing reordered, nothing lost at
// close, whoever sends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/epoll.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "platform/async_socket.h"
#include "platform/winsock_errors.h"
#include "loop_helpers.h"

using namespace testing_support;
using platform::CAsyncSocket;

namespace {

// Drives CAsyncSocket over loopback TCP, with a raw descriptor as the client. Pair makes one
// accepted connection, and the listener classes keep what OnAccept takes. Accepts and queued bytes
// move while PumpUntil runs the event loop, so blocking reads that wait for them sit on a reader
// thread, and other reads poll without blocking. The fault tests refuse one named watch operation
// through a hook that their fixture removes again. The last test calls EventLoop directly to check
// its tokens and errors.
class AcceptingSocket : public CAsyncSocket {
 public:
  std::shared_ptr<CAsyncSocket> accepted;
  // The member keeps the new socket alive after this callback returns; a later connection would
  // replace it.
  void OnAccept(int) override {
    auto s = std::make_shared<CAsyncSocket>();
    if (Accept(s)) accepted = s;
  }
};

struct Pair {
  std::shared_ptr<AcceptingSocket> listener = std::make_shared<AcceptingSocket>();
  int client = -1;
  std::shared_ptr<CAsyncSocket> server;

  Pair() {
    // Port 0 lets the system choose a free port, which LocalPort then reports for the client.
    EXPECT_TRUE(listener->Create(0));
    EXPECT_TRUE(listener->Listen(5));
    // The blocking connect can finish on this thread because the kernel completes it from the
    // listen backlog; OnAccept runs only once the loop is pumped.
    client = ConnectLoopback(static_cast<int>(listener->LocalPort()));
    EXPECT_TRUE(PumpUntil([&] { return listener->accepted != nullptr; }));
    // The connection now has two owners, this member and the listener's. A test that wants the
    // socket destroyed must release both.
    server = listener->accepted;
  }
  ~Pair() {
    if (client >= 0) ::close(client);
  }
};

// Reads until EOF on a thread of its own while the event loop runs.
std::string ReadAllWhilePumping(
    int fd, const std::function<bool()>& extra_done = [] { return true; }) {
  std::string got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // End of stream and errors both stop the reader, so callers compare the bytes to tell a full
      // delivery from a broken one.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    done = true;
  });
  PumpUntil([&] { return done.load() && extra_done(); }, std::chrono::seconds(30));
  // Joining before the return puts all the reader's appends ahead of the caller's use of the
  // string.
  reader.join();
  return got;
}

// A slow client: reads until EOF on a thread of its own, pausing after each read.
std::thread SlowReader(int fd, std::string& got, std::atomic<bool>& done) {
  // The text and the flag are captured by reference, so the caller must keep both alive until it
  // joins the thread.
  return std::thread([fd, &got, &done] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      // The pause keeps the reader behind the sender, so the kernel's buffers fill and the
      // queueing code is exercised.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    done = true;
  });
}

}  // namespace

TEST(AsyncSocket, RepliesTheKernelCannotTakeAreKeptInOrderAndSentBeforeClose) {
  Pair p;
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    std::string line = "reply " + std::to_string(i) + " " + std::string(200, 'x') + "\r\n";
    expected += line;
    // Send accepts the whole line even when the kernel has no room, and queues the rest. Nobody
    // reads during this loop, and the 20000 lines come to 4,268,890 bytes.
    ASSERT_EQ(p.server->Send(line.data(), static_cast<int>(line.size())), static_cast<int>(line.size()));
  }
  // Closing with bytes still waiting must not cut them off.
  p.server->ShutdownSend();
  p.server->Close();
  p.server->Close();  // a second close does nothing
  // The socket counts as closed at once, although its queued bytes are still to be delivered by
  // the pumping below.
  EXPECT_FALSE(p.server->IsOpen());
  std::string got = ReadAllWhilePumping(p.client);
  EXPECT_EQ(got.size(), expected.size());
  // Compared as a truth value, so a failure does not print megabytes of text.
  EXPECT_TRUE(got == expected);
}

TEST(AsyncSocket, WorkerChunksAndWindowRepliesNeverInterleave) {
  Pair p;
  constexpr int kChunks = 5000;
  constexpr int kReplies = 300;
  std::string got;
  std::atomic<bool> read_done{false};
  std::thread reader = SlowReader(p.client, got, read_done);
  std::atomic<bool> worker_done{false};
  std::thread worker([&] {
    for (int i = 0; i < kChunks; ++i) {
      std::string chunk = "W" + std::to_string(i) + std::string(240, 'w') + "\r\n";
      // SendChunk refuses with WSAEWOULDBLOCK where Send would queue. The same chunk is then
      // offered again whole, so a refusal must have taken none of its bytes, or the stream would
      // hold a repeated piece.
      while (p.server->SendChunk(chunk.data(), static_cast<int>(chunk.size())) == platform::SOCKET_ERROR) {
        EXPECT_EQ(platform::WSAGetLastError(), platform::WSAEWOULDBLOCK);
        p.server->WaitWritable(30);
      }
    }
    worker_done = true;
  });
  int replies = 0;
  EXPECT_TRUE(PumpUntil(
      [&] {
        // Each check of the condition queues one reply, which spreads the 300 replies over the
        // loop turns while the worker is sending.
        if (replies < kReplies) {
          std::string reply = "+OK window " + std::to_string(replies++) + "\r\n";
          p.server->Send(reply.data(), static_cast<int>(reply.size()));
        }
        return worker_done.load() && replies >= kReplies;
      },
      std::chrono::seconds(30)));
  // The worker must be finished before the sending side is shut down, or its remaining chunks
  // would be refused.
  worker.join();
  p.server->ShutdownSend();
  p.server->Close();
  EXPECT_TRUE(PumpUntil([&] { return read_done.load(); }, std::chrono::seconds(30)));
  reader.join();

  // Each sender has its own counter. How the two streams mix is free, but each must arrive
  // complete, in its own order and with no line split by the other.
  int next_chunk = 0, next_reply = 0;
  std::size_t start = 0;
  while (start < got.size()) {
    std::size_t end = got.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    std::string line = got.substr(start, end - start);
    if (line[0] == 'W') {
      ASSERT_EQ(line, "W" + std::to_string(next_chunk) + std::string(240, 'w'));
      ++next_chunk;
    } else {
      ASSERT_EQ(line, "+OK window " + std::to_string(next_reply));
      ++next_reply;
    }
    start = end + 2;
  }
  EXPECT_EQ(next_chunk, kChunks);
  EXPECT_EQ(next_reply, kReplies);
}

// After a close both ways of sending fail alike, rather than one of them queueing bytes nobody
// will send.
TEST(AsyncSocket, SendsAfterCloseFailWithNotASocket) {
  Pair p;
  p.server->Close();
  EXPECT_EQ(p.server->Send("x", 1), platform::SOCKET_ERROR);
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSAENOTSOCK);
  EXPECT_EQ(p.server->SendChunk("x", 1), platform::SOCKET_ERROR);
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSAENOTSOCK);
}

namespace {

// A socket that remembers its close notification.
class ClosingSocket : public CAsyncSocket {
 public:
  std::atomic<bool> closed{false};
  void OnClose(int) override { closed = true; }
};

class RecordingListener : public CAsyncSocket {
 public:
  std::vector<int> errors;  // 0 for each accepted connection
  std::shared_ptr<ClosingSocket> accepted;
  // Records every outcome in order, so a test can see a refused connection followed by a good one.
  // On failure the accepted socket stays null.
  void OnAccept(int) override {
    auto s = std::make_shared<ClosingSocket>();
    if (Accept(s)) {
      accepted = s;
      errors.push_back(0);
    } else {
      errors.push_back(platform::WSAGetLastError());
    }
  }
};

// Names the operation to refuse; null refuses nothing. It is global because the hook receives just
// the operation's name.
const char* g_failing_watch = nullptr;
bool FailWatch(const char* op) { return g_failing_watch != nullptr && std::string(op) == g_failing_watch; }

class AsyncSocketFaults : public ::testing::Test {
 protected:
  // Runs even when an assertion ends the test early, so a fault cannot leak into the next test.
  void TearDown() override {
    platform::SetWatchFaultHook(nullptr);
    g_failing_watch = nullptr;
  }
  void FailWatching(const char* op) {
    g_failing_watch = op;
    platform::SetWatchFaultHook(FailWatch);
  }
};

// Reads what arrives while the event loop runs; true once the peer ended the
// connection (EOF or reset), false when it stays open.
bool ReadUntilPeerEnds(
    int fd, std::string& got, const std::function<bool()>& extra_done = [] { return true; }) {
  bool ended = false;
  return PumpUntil(
      [&] {
        char buf[65536];
        // Takes all that has arrived before the loop turns again. Once ended, it no longer reads
        // and only waits for the extra condition.
        while (!ended) {
          ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            continue;
          }
          // errno is looked at only when recv did not return 0. With no data yet, the flag stays
          // false and the next turn tries again.
          ended = n == 0 || errno == ECONNRESET;
          break;
        }
        return ended && extra_done();
      },
      std::chrono::seconds(30));
}

}  // namespace

TEST(AsyncSocket, AWorkerThreadsCloseStillDeliversEveryQueuedByte) {
  Pair p;
  // Far more than the kernel's buffers take at once, so most of it waits.
  std::string body;
  for (int i = 0; body.size() < 8 * 1024 * 1024; ++i)
    body += "line " + std::to_string(i) + std::string(100, 'b') + "\r\n";
  // Both owners from Pair are given up, here and on the next line; otherwise the worker's reset
  // would not destroy the socket.
  std::shared_ptr<CAsyncSocket> socket = std::move(p.server);
  p.listener->accepted.reset();
  std::atomic<bool> worker_done{false};
  std::thread worker([&, socket = std::move(socket)]() mutable {
    EXPECT_EQ(socket->Send(body.data(), static_cast<int>(body.size())), static_cast<int>(body.size()));
    socket->ShutdownSend();
    socket.reset();  // the last owner goes on this thread: the destructor closes
    worker_done = true;
  });
  std::string got;
  std::atomic<bool> read_done{false};
  std::thread reader = SlowReader(p.client, got, read_done);
  // Pumping goes on after the worker is done, because the loop still has to send what the
  // destroyed socket left queued.
  EXPECT_TRUE(PumpUntil([&] { return worker_done.load() && read_done.load(); }, std::chrono::seconds(60)));
  worker.join();
  reader.join();
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
}

TEST_F(AsyncSocketFaults, AConnectionTheLoopCannotWatchIsClosedAndTheNextIsServed) {
  auto listener = std::make_shared<RecordingListener>();
  ASSERT_TRUE(listener->Create(0));
  ASSERT_TRUE(listener->Listen(5));
  const int port = static_cast<int>(listener->LocalPort());

  FailWatching("add");
  int refused = ConnectLoopback(port);
  // The client's connect succeeds despite the fault: the kernel completes it before the loop is
  // asked to watch the accepted socket.
  ASSERT_GE(refused, 0);
  ASSERT_TRUE(PumpUntil([&] { return !listener->errors.empty(); }));
  EXPECT_EQ(listener->errors[0], platform::WSAENOBUFS);
  ASSERT_EQ(listener->accepted, nullptr);
  std::string nothing;
  EXPECT_TRUE(ReadUntilPeerEnds(refused, nothing));  // not left open and unserved
  EXPECT_EQ(nothing, "");
  ::close(refused);

  // A listener the loop cannot watch is not reported as listening.
  auto deaf = std::make_shared<CAsyncSocket>();
  // Creating works under the fault; the refusal appears in Listen.
  ASSERT_TRUE(deaf->Create(0));
  EXPECT_FALSE(deaf->Listen(5));
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSAENOBUFS);

  platform::SetWatchFaultHook(nullptr);
  int served = ConnectLoopback(port);
  ASSERT_TRUE(PumpUntil([&] { return listener->accepted != nullptr; }));
  // The same listener goes on after the refusal, so one failed connection does not end the
  // service.
  EXPECT_EQ(listener->errors, (std::vector<int>{platform::WSAENOBUFS, 0}));
  EXPECT_EQ(listener->accepted->Send("hi", 2), 2);
  char buf[2];
  EXPECT_EQ(::recv(served, buf, 2, MSG_WAITALL), 2);
  ::close(served);
}

TEST_F(AsyncSocketFaults, AConnectionWhoseInterestCannotChangeEndsInsteadOfStalling) {
  auto listener = std::make_shared<RecordingListener>();
  ASSERT_TRUE(listener->Create(0));
  ASSERT_TRUE(listener->Listen(5));
  int client = ConnectLoopback(static_cast<int>(listener->LocalPort()));
  ASSERT_TRUE(PumpUntil([&] { return listener->accepted != nullptr; }));
  std::shared_ptr<ClosingSocket> server = listener->accepted;

  // Bytes the kernel cannot take at once need the writable interest.
  FailWatching("modify");
  const std::string body(8 * 1024 * 1024, 'm');
  server->Send(body.data(), static_cast<int>(body.size()));
  std::string got;
  // Waits for both sides: the client sees the end, and the server's owner is told through OnClose.
  EXPECT_TRUE(ReadUntilPeerEnds(client, got, [&] { return server->closed.load(); }));
  // A short delivery proves that bytes were still waiting when the connection ended, so the
  // refused change was really reached.
  EXPECT_LT(got.size(), body.size());
  EXPECT_TRUE(server->closed.load());
  server->Close();
  ::close(client);
}

TEST(EventLoop, RefusedChangesAreReported) {
  testing_support::ScopedTempDir dir;
  int file = ::open("plain", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  auto& loop = platform::EventLoop::Instance();
  // Cleared so that the EPERM below can only come from this call.
  errno = 0;
  EXPECT_EQ(loop.Add(file, EPOLLIN, {}), 0u);  // regular files cannot be watched
  EXPECT_EQ(errno, EPERM);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The descriptor is open, but the token was never issued, so the change is refused.
  EXPECT_FALSE(loop.Modify(12345, fds[0], EPOLLIN));  // never added
  std::uint64_t token = loop.Add(fds[0], EPOLLIN, {});
  ASSERT_NE(token, 0u);
  EXPECT_TRUE(loop.Modify(token, fds[0], EPOLLIN | EPOLLOUT));
  loop.Remove(token, fds[0]);
  // Removal ends the token's life even though the descriptor is still open.
  EXPECT_FALSE(loop.Modify(token, fds[0], EPOLLIN));
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(file);
}
