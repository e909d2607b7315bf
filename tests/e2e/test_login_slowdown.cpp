// Password guessing slows down: after a burst of failed logins from one
// address, the answers to its login attempts wait, one after another, while
// other addresses and every other connection are served as before.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "mail_fixture.h"

using namespace e2e;

namespace {

constexpr char kGreeting[] = "+OK POP3 on Larkpost [1.0.0.1] . \r\n";
constexpr char kWrong[] = "-ERR wrong password for this user\r\n";
// The first wait of a slowed address; answers never come sooner.
constexpr auto kFirstDelay = std::chrono::seconds(1);

class LoginSlowdown : public MailServerTest {
 protected:
  void SetUp() override {
    server.SeedSettings({"WebMailEnabled=TRUE", "WebMailPort=" + std::to_string(server.webmailPort)});
    server.WriteFile("domain.ini", "example.org\r\n");
    server.WriteFile("popusers.ini", AccountLine("bob", HashOf("Secret7")), 0600);
    ASSERT_TRUE(server.Start());
  }

  Client OpenPop3(const std::string& from) {
    Client c;
    EXPECT_TRUE(c.Connect(server.pop3Port, from));
    EXPECT_EQ(c.ReadLine(), kGreeting);
    return c;
  }
  // USER, then PASS sent once the server has taken the USER line.
  void SendLogin(Client& c, const std::string& password) {
    EXPECT_EQ(Say(c, "USER bob\r\n"), "+OK user accepted\r\n");
    c.Send("PASS " + password + "\r\n");
  }
  std::string WebGet(const std::string& from, const std::string& credentials) {
    Client c;
    EXPECT_TRUE(c.Connect(server.webmailPort, from));
    c.Send("GET /bob HTTP/1.0\r\nAuthorization: Basic " + Base64(credentials) + "\r\n\r\n");
    return c.ReadToClose(std::chrono::seconds(30));
  }
};

TEST_F(LoginSlowdown, Pop3BurstIsSlowedOtherAddressesAreNot) {
  Client burst = OpenPop3("127.0.0.7");
  for (int i = 0; i < 5; ++i) {
    SendLogin(burst, "guess" + std::to_string(i));
    EXPECT_EQ(burst.ReadLine(), kWrong) << "the first failures are answered at once";
  }
  ASSERT_TRUE(server.WaitForLog("Logins from 127.0.0.7 slowed: 5 failed logins"));

  // The sixth attempt waits; a command sent meanwhile is answered after it.
  SendLogin(burst, "guess5");
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.WaitForLogCount("]PASS", 6));
  burst.Send("NOOP\r\n");
  // More attempts from the address, on connections of their own, queue
  // behind it, a right password like the wrong ones.
  std::vector<Client> queued;
  for (int i = 0; i < 8; ++i) {
    queued.push_back(OpenPop3("127.0.0.7"));
    SendLogin(queued.back(), i == 0 ? "Secret7" : "guess" + std::to_string(5 + i));
  }
  ASSERT_TRUE(server.WaitForLogCount("]PASS", 14));

  // Another address logs in while all of these still wait.
  Client other = OpenPop3("127.0.0.8");
  SendLogin(other, "Secret7");
  EXPECT_EQ(other.ReadLine(), "+OK welcome\r\n");
  EXPECT_EQ(Say(other, "STAT\r\n"), "+OK 0 0\r\n");
  EXPECT_EQ(queued.back().ReadFor(std::chrono::milliseconds(0)), "") << "the last of .7's answers is seconds away";

  EXPECT_EQ(burst.ReadLine(std::chrono::seconds(30)), kWrong);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, kFirstDelay - std::chrono::milliseconds(100));
  EXPECT_EQ(burst.ReadLine(), "+OK\r\n") << "the held NOOP follows its PASS";
  EXPECT_EQ(queued[0].ReadLine(std::chrono::seconds(30)), "+OK welcome\r\n");
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 2 * kFirstDelay - std::chrono::milliseconds(100));
  // A client that gives up while it waits gets nothing; the next still does.
  queued[1].Reset();
  EXPECT_EQ(queued[2].ReadLine(std::chrono::seconds(30)), kWrong);
  EXPECT_EQ(Say(queued[2], "NOOP\r\n"), "+OK\r\n");
  EXPECT_EQ(server.CountLog("slowed:"), 1) << "the start of the slowdown is logged once";
}

TEST_F(LoginSlowdown, ParallelConnectionsGuessNoFasterThanOne) {
  // Eight connections from one address send their passwords together. The
  // first five failures are free; the other three answers come as a single
  // connection's would: 1 s, then 2 s, then 4 s after the one before.
  std::vector<Client> parallel;
  for (int i = 0; i < 8; ++i) {
    parallel.push_back(OpenPop3("127.0.0.7"));
    EXPECT_EQ(Say(parallel.back(), "USER bob\r\n"), "+OK user accepted\r\n");
  }
  auto sent = std::chrono::steady_clock::now();
  for (Client& c : parallel) c.Send("PASS guess\r\n");

  // When each answer arrived, seen from here.
  std::vector<std::chrono::steady_clock::duration> arrived;
  std::vector<pollfd> waiting;
  for (Client& c : parallel) waiting.push_back({c.Fd(), POLLIN, 0});
  while (!waiting.empty() && std::chrono::steady_clock::now() - sent < std::chrono::seconds(60)) {
    ASSERT_GE(::poll(waiting.data(), waiting.size(), 1000), 0);
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (it->revents == 0) {
        ++it;
        continue;
      }
      arrived.push_back(std::chrono::steady_clock::now() - sent);
      auto client = std::find_if(parallel.begin(), parallel.end(), [&](const Client& c) { return c.Fd() == it->fd; });
      EXPECT_EQ(client->ReadLine(), kWrong);
      it = waiting.erase(it);
    }
  }
  ASSERT_EQ(arrived.size(), 8u) << "every attempt is answered";
  // Lower bounds only: a slow machine makes answers later, never sooner.
  const auto slack = std::chrono::milliseconds(100);
  EXPECT_GE(arrived[5], kFirstDelay - slack);
  EXPECT_GE(arrived[6], 3 * kFirstDelay - slack) << "2 s after the sixth, not 1 s";
  EXPECT_GE(arrived[7], 7 * kFirstDelay - slack) << "4 s after the seventh, not 1 s";
  EXPECT_EQ(server.CountLog("slowed:"), 1);
}

TEST_F(LoginSlowdown, WebMailCredentialsCountAndWaitLikePop3Passwords) {
  // Failures of both services count together.
  Client pop3 = OpenPop3("127.0.0.7");
  for (int i = 0; i < 3; ++i) {
    SendLogin(pop3, "guess");
    EXPECT_EQ(pop3.ReadLine(), kWrong);
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(WebGet("127.0.0.7", "bob:guess").substr(0, 27), "HTTP/1.0 401 Unauthorized\r\n");
  }
  ASSERT_TRUE(server.WaitForLog("Logins from 127.0.0.7 slowed: 5 failed logins"));

  EXPECT_EQ(WebGet("127.0.0.8", "bob:Secret7").substr(0, 17), "HTTP/1.0 200 OK\r\n");
  auto sent = std::chrono::steady_clock::now();
  std::string slowed = WebGet("127.0.0.7", "bob:Secret7");
  EXPECT_GE(std::chrono::steady_clock::now() - sent, kFirstDelay - std::chrono::milliseconds(100));
  EXPECT_NE(slowed.find("Current mails for user BOB"), std::string::npos) << slowed;
}

}  // namespace
