// Accepting connections: greetings, the Daytime service, accept and close
// log lines, and behaviour when descriptors run out.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "server_fixture.h"

using namespace e2e;

namespace {

class Connections : public ::testing::Test {
 protected:
  void SetUp() override {
    server.SeedSettings({"TelnetEnabled=TRUE", "TelnetPort=" + std::to_string(server.telnetPort), "WebMailEnabled=TRUE",
                         "WebMailPort=" + std::to_string(server.webmailPort)});
    ASSERT_TRUE(server.Start());
  }
  ServerProcess server;
};

// CPU seconds the process has used (user + system).
double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

TEST_F(Connections, GreetingsByteForByte) {
  struct Case {
    const char* name;
    int port;
    std::string greeting;
  } cases[] = {
      {"smtp", server.smtpPort, "220 SMTP on Larkpost [1.0.0.1] .\r\n"},
      {"pop3", server.pop3Port, "+OK POP3 on Larkpost [1.0.0.1] . \r\n"},
      {"telnet", server.telnetPort,
       std::string("\xff\xfb\x01\xff\xfb\x03") + "Larkpost [1.0.0.1] Telnet Server ready.\r\nlogin:"},
  };
  for (const Case& c : cases) {
    Client client;
    ASSERT_TRUE(client.Connect(c.port)) << c.name;
    // Sent at once, before the client says anything, and nothing more.
    EXPECT_EQ(client.Read(c.greeting.size()), c.greeting) << c.name;
    EXPECT_EQ(client.ReadFor(100ms), "") << c.name;
  }
  Client web;
  ASSERT_TRUE(web.Connect(server.webmailPort));
  EXPECT_EQ(web.ReadFor(200ms), "") << "the browser speaks first";
  EXPECT_FALSE(web.PeerClosed());
}

TEST_F(Connections, DaytimeAnswersAndCloses) {
  Client client;
  ASSERT_TRUE(client.Connect(server.daytimePort));
  int port = client.LocalPort();
  std::string text = client.ReadToClose();
  EXPECT_TRUE(client.PeerClosed());
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d/\d\d/\d{4} -\d\d:\d\d:\d\d)"))) << text;

  ASSERT_TRUE(server.WaitForLog("Connection closed for 127.0.0.1"));
  std::vector<std::string> log = server.Log();
  std::string accept_line = "IP 127.0.0.1 on port " + std::to_string(port) + " (Daytime)";
  auto it = std::find(log.begin(), log.end(), accept_line);
  ASSERT_NE(it, log.end()) << "accept line names the client's own port";
  ASSERT_NE(it + 1, log.end());
  EXPECT_EQ(*(it + 1), "Connection closed for 127.0.0.1");
}

TEST_F(Connections, AcceptLineShowsClientAddressAndKind) {
  Client smtp;
  ASSERT_TRUE(smtp.Connect(server.smtpPort, "127.0.0.7"));
  smtp.ReadLine();
  EXPECT_TRUE(server.WaitForLog("IP 127.0.0.7 on port " + std::to_string(smtp.LocalPort()) + " (Smtp)"));
  Client web;
  ASSERT_TRUE(web.Connect(server.webmailPort));
  EXPECT_TRUE(server.WaitForLog("IP 127.0.0.1 on port " + std::to_string(web.LocalPort()) + " (WebMail)"));
  Client pop3;
  ASSERT_TRUE(pop3.Connect(server.pop3Port));
  EXPECT_TRUE(server.WaitForLog("IP 127.0.0.1 on port " + std::to_string(pop3.LocalPort()) + " (Pop3)"));
}

TEST_F(Connections, PeerCloseAndResetAreLoggedOnce) {
  Client a, b;
  ASSERT_TRUE(a.Connect(server.smtpPort, "127.0.0.2"));
  ASSERT_TRUE(b.Connect(server.pop3Port, "127.0.0.3"));
  a.ReadLine();
  b.ReadLine();
  a.Close();
  b.Reset();
  ASSERT_TRUE(server.WaitForLog("Connection closed for 127.0.0.2"));
  ASSERT_TRUE(server.WaitForLog("Connection closed for 127.0.0.3"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.CountLog("Connection closed for 127.0.0.2"), 1);
  EXPECT_EQ(server.CountLog("Connection closed for 127.0.0.3"), 1);
  // Still serving.
  Client c;
  ASSERT_TRUE(c.Connect(server.smtpPort));
  EXPECT_EQ(c.ReadLine(), "220 SMTP on Larkpost [1.0.0.1] .\r\n");
}

// Out of descriptors, accept fails but the connection stays queued: the
// server must neither spin nor die, and must serve again once descriptors
// are free.
TEST(DescriptorExhaustion, BacksOffAndRecovers) {
  ServerProcess server;
  server.SeedSettings();
  ASSERT_TRUE(server.Start({"--headless"}, 64));
  std::vector<Client> clients;
  for (int i = 0; i < 80; ++i) {
    Client c;
    // Past the shortage only the listen queue takes connections; then
    // connecting stalls, which ends the loop.
    if (!c.Connect(server.smtpPort, "127.0.0.1", 1500ms)) break;
    clients.push_back(std::move(c));
  }
  ASSERT_TRUE(server.WaitForLog("Out of file descriptors")) << clients.size() << " connected";
  EXPECT_EQ(server.CountLog("Out of file descriptors"), 1) << "logged once per shortage";
  double before = CpuSeconds(server.Pid());
  std::this_thread::sleep_for(1500ms);
  double used = CpuSeconds(server.Pid()) - before;
  EXPECT_LT(used, 0.75) << "the accept path must not spin while descriptors are exhausted";

  clients.clear();  // frees the server's descriptors as it sees the closes
  std::this_thread::sleep_for(500ms);
  Client fresh;
  ASSERT_TRUE(fresh.Connect(server.smtpPort));
  EXPECT_EQ(fresh.ReadLine(10s), "220 SMTP on Larkpost [1.0.0.1] .\r\n");
  EXPECT_EQ(server.Stop(), 0);
}

// A burst of clients is taken in by the kernel even while the server is
// busy: with the old backlog of 5, the sixth handshake on would be dropped
// and wait for its retransmission. The server is stopped meanwhile, so only
// the listen queue can complete the handshakes.
TEST_F(Connections, ABurstOfClientsCompletesItsHandshakesAtOnce) {
  ASSERT_EQ(::kill(server.Pid(), SIGSTOP), 0);
  std::vector<int> fds;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server.pop3Port));
  for (int i = 0; i < 40; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // non-blocking: EINPROGRESS
    fds.push_back(fd);
  }
  int connected = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int fd : fds) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
      ++connected;
    }
  }
  ::kill(server.Pid(), SIGCONT);
  EXPECT_EQ(connected, 40);
  for (int fd : fds) ::close(fd);
}
