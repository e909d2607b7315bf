// The ordered send path: nothing cut, nothing reordered, nothing lost at
// close, whoever sends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "loop_helpers.h"
#include "platform/async_socket.h"
#include "platform/winsock_errors.h"

using namespace testing_support;
using platform::CAsyncSocket;

namespace {

class AcceptingSocket : public CAsyncSocket {
 public:
  std::shared_ptr<CAsyncSocket> accepted;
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
    EXPECT_TRUE(listener->Create(0));
    EXPECT_TRUE(listener->Listen(5));
    client = ConnectLoopback(static_cast<int>(listener->LocalPort()));
    EXPECT_TRUE(PumpUntil([&] { return listener->accepted != nullptr; }));
    server = listener->accepted;
  }
  ~Pair() {
    if (client >= 0) ::close(client);
  }
};

// Reads until EOF on a thread of its own while the event loop runs.
std::string ReadAllWhilePumping(int fd, const std::function<bool()>& extra_done = [] { return true; }) {
  std::string got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    done = true;
  });
  PumpUntil([&] { return done.load() && extra_done(); }, std::chrono::seconds(30));
  reader.join();
  return got;
}

}  // namespace

TEST(AsyncSocket, RepliesTheKernelCannotTakeAreKeptInOrderAndSentBeforeClose) {
  Pair p;
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    std::string line = "reply " + std::to_string(i) + " " + std::string(200, 'x') + "\r\n";
    expected += line;
    ASSERT_EQ(p.server->Send(line.data(), static_cast<int>(line.size())), static_cast<int>(line.size()));
  }
  // Closing with bytes still waiting must not cut them off.
  p.server->ShutdownSend();
  p.server->Close();
  p.server->Close();  // a second close does nothing
  EXPECT_FALSE(p.server->IsOpen());
  std::string got = ReadAllWhilePumping(p.client);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

TEST(AsyncSocket, WorkerChunksAndWindowRepliesNeverInterleave) {
  Pair p;
  constexpr int kChunks = 5000;
  constexpr int kReplies = 300;
  std::string got;
  std::atomic<bool> read_done{false};
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(p.client, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(50));  // a slow client
    }
    read_done = true;
  });
  std::atomic<bool> worker_done{false};
  std::thread worker([&] {
    for (int i = 0; i < kChunks; ++i) {
      std::string chunk = "W" + std::to_string(i) + std::string(240, 'w') + "\r\n";
      while (p.server->SendChunk(chunk.data(), static_cast<int>(chunk.size())) == platform::SOCKET_ERROR) {
        EXPECT_EQ(platform::WSAGetLastError(), platform::WSAEWOULDBLOCK);
        p.server->WaitWritable(30);
      }
    }
    worker_done = true;
  });
  int replies = 0;
  EXPECT_TRUE(PumpUntil([&] {
    if (replies < kReplies) {
      std::string reply = "+OK window " + std::to_string(replies++) + "\r\n";
      p.server->Send(reply.data(), static_cast<int>(reply.size()));
    }
    return worker_done.load() && replies >= kReplies;
  }, std::chrono::seconds(30)));
  worker.join();
  p.server->ShutdownSend();
  p.server->Close();
  EXPECT_TRUE(PumpUntil([&] { return read_done.load(); }, std::chrono::seconds(30)));
  reader.join();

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

TEST(AsyncSocket, SendsAfterCloseFailWithNotASocket) {
  Pair p;
  p.server->Close();
  EXPECT_EQ(p.server->Send("x", 1), platform::SOCKET_ERROR);
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSAENOTSOCK);
  EXPECT_EQ(p.server->SendChunk("x", 1), platform::SOCKET_ERROR);
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSAENOTSOCK);
}
