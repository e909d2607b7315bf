// The table of failed logins per address, and login answers that wait out
// a slowdown on the window thread's timers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/login_delay.h"
#include "core/login_throttle.h"
#include "platform/window_thread.h"

#include "fake_server.h"
#include "loop_helpers.h"

namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

const Clock::time_point t0 = Clock::time_point{} + 24h;

void Fail(LoginThrottle& table, const std::string& address, int times, Clock::time_point at) {
  for (int i = 0; i < times; ++i) table.Failed(address, at);
}

TEST(LoginThrottle, AnswersWaitOnlyAfterTheFreeFailures) {
  LoginThrottle table;
  EXPECT_EQ(table.AnswerAt("127.0.0.7", t0), t0) << "an address never seen";
  for (int i = 1; i <= 4; ++i) {
    EXPECT_FALSE(table.Failed("127.0.0.7", t0)) << i;
    EXPECT_EQ(table.AnswerAt("127.0.0.7", t0), t0) << i;
  }
  EXPECT_TRUE(table.Failed("127.0.0.7", t0)) << "the fifth failure starts the slowdown";
  EXPECT_EQ(table.Failures("127.0.0.7", t0), 5);
  EXPECT_EQ(table.AnswerAt("127.0.0.7", t0 + 5s), t0 + 6s);
  EXPECT_EQ(table.AnswerAt("127.0.0.8", t0 + 5s), t0 + 5s) << "other addresses are not slowed";
  EXPECT_FALSE(table.Failed("127.0.0.7", t0 + 6s)) << "the start is reported once";
}

TEST(LoginThrottle, DelayDoublesFromOneSecondUpToThirty) {
  // Failures so far, and the wait for the next answer.
  struct Case {
    int failures;
    std::chrono::milliseconds wait;
  } cases[] = {{5, 1s}, {6, 2s}, {7, 4s}, {8, 8s}, {9, 16s}, {10, 30s}, {11, 30s}, {200, 30s}};
  for (const Case& c : cases) {
    LoginThrottle table;
    Fail(table, "10.0.0.1", c.failures, t0);
    EXPECT_EQ(table.AnswerAt("10.0.0.1", t0), t0 + c.wait) << c.failures;
  }
}

TEST(LoginThrottle, AnswersOfOneAddressFollowEachOther) {
  // Parallel connections get their answers one delay after another, and a
  // later attempt never overtakes one booked before it.
  LoginThrottle table;
  Fail(table, "::1", 5, t0);
  EXPECT_EQ(table.AnswerAt("::1", t0), t0 + 1s);
  EXPECT_EQ(table.AnswerAt("::1", t0), t0 + 2s);
  EXPECT_EQ(table.AnswerAt("::1", t0 + 500ms), t0 + 3s);
  EXPECT_EQ(table.AnswerAt("::1", t0 + 10s), t0 + 11s) << "once the queue is through, the delay counts from now";
}

TEST(LoginThrottle, FailuresCountOnlyWithinTheWindow) {
  LoginThrottle table;
  const auto window = table.policy().window;
  // Failures that each come within the window of the one before accumulate.
  for (int i = 0; i < 5; ++i) table.Failed("a", t0 + i * (window - 1s));
  EXPECT_GT(table.AnswerAt("a", t0 + 4 * (window - 1s)), t0 + 4 * (window - 1s));
  // Spaced further apart, they never reach the limit.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(table.Failed("b", t0 + i * (window + 1s))) << i;
  EXPECT_EQ(table.Failures("b", t0 + 9 * (window + 1s)), 1);

  // A window after its last failure the address is free again, and a new
  // run of failures is reported anew.
  Fail(table, "c", 7, t0);
  Clock::time_point later = t0 + window + 1s;
  EXPECT_EQ(table.Failures("c", later), 0);
  EXPECT_EQ(table.AnswerAt("c", later), later);
  Fail(table, "c", 4, later);
  EXPECT_TRUE(table.Failed("c", later));
}

TEST(LoginThrottle, SpentEntriesExpire) {
  LoginThrottle table;
  for (int i = 0; i < 100; ++i) Fail(table, "10.0.1." + std::to_string(i), 6, t0);
  table.AnswerAt("10.0.1.0", t0);
  EXPECT_EQ(table.Size(), 100u);
  const auto window = table.policy().window;
  table.Failed("10.0.2.1", t0 + 2 * window + 1s);
  EXPECT_EQ(table.Size(), 1u) << "only the address that just failed is left";
}

TEST(LoginThrottle, AnEntryWithABookedAnswerAheadStays) {
  LoginThrottle::Policy policy;
  policy.window = 10s;
  policy.maxDelay = 1h;
  policy.firstDelay = 1h;
  LoginThrottle table(policy);
  Fail(table, "a", 5, t0);
  EXPECT_EQ(table.AnswerAt("a", t0), t0 + 1h);
  table.Failed("b", t0 + 30s);  // sweeps: a's failures are spent, its answer is not
  EXPECT_EQ(table.Size(), 2u);
}

TEST(LoginThrottle, ATableFullOfLiveEntriesTakesNoNewAddress) {
  LoginThrottle::Policy policy;
  policy.maxAddresses = 3;
  LoginThrottle table(policy);
  for (const char* address : {"a", "b", "c"}) Fail(table, address, 5, t0);
  Fail(table, "d", 5, t0 + 1s);
  EXPECT_EQ(table.Size(), 3u);
  EXPECT_EQ(table.Failures("d", t0 + 1s), 0);
  EXPECT_EQ(table.Failures("a", t0 + 1s), 5);
  Fail(table, "a", 1, t0 + 1s);
  EXPECT_EQ(table.Failures("a", t0 + 1s), 6) << "an address held still counts";
  // Once entries are spent, a new address finds room at once.
  Clock::time_point later = t0 + policy.window + 1min;
  Fail(table, "d", 4, later);
  EXPECT_TRUE(table.Failed("d", later));
  EXPECT_EQ(table.Size(), 1u);
}

// The answers through the window thread's timers.
class LoginDelay : public ::testing::Test {
 protected:
  void SetUp() override {
    LoginThrottle::Policy policy;
    policy.firstDelay = 20ms;
    policy.maxDelay = 50ms;
    server.logins = LoginThrottle(policy);
    for (int i = 0; i < 2; ++i) {
      ConnectionRecord record;
      record.socket = std::make_shared<CClientSocket>(nullptr);
      record.peerAddress = "127.0.0.7";
      server.connections.push_back(std::move(record));
    }
  }
  // Runs the window thread until a timer set after the answers' ones has
  // fired, so every answer due before it has had its turn.
  void RunTimersBooked() {
    bool marker = false;
    platform::RunOnWindowThreadAfter(server.logins.policy().maxDelay + 100ms, [&] { marker = true; });
    ASSERT_TRUE(testing_support::PumpUntil([&] { return marker; }, 60s));
  }
  testing_support::FakeServer server;
};

TEST_F(LoginDelay, NotSlowedAnswersAtOnce) {
  std::vector<int> answered;
  EXPECT_TRUE(AnswerLoginAttempt(server, server.connections[1].socket, "127.0.0.7",
                                 [&](int index) { answered.push_back(index); }));
  EXPECT_EQ(answered, std::vector<int>{1});
}

TEST_F(LoginDelay, SlowedAnswersComeLaterWithTheIndexOfTheirTime) {
  for (int i = 0; i < 4; ++i) CountFailedLogin(server, "127.0.0.7");
  EXPECT_TRUE(server.logged.empty());
  CountFailedLogin(server, "127.0.0.7");
  EXPECT_EQ(server.logged, std::vector<std::string>{"Logins from 127.0.0.7 slowed: 5 failed logins"});
  CountFailedLogin(server, "127.0.0.7");
  EXPECT_EQ(server.logged.size(), 1u) << "logged once";

  std::vector<int> answered;
  EXPECT_FALSE(AnswerLoginAttempt(server, server.connections[1].socket, "127.0.0.7",
                                  [&](int index) { answered.push_back(index); }));
  EXPECT_TRUE(answered.empty()) << "not within the call";
  server.RemoveConnection(0);  // an earlier record goes: the index moves down
  ASSERT_TRUE(testing_support::PumpUntil([&] { return !answered.empty(); }));
  EXPECT_EQ(answered, std::vector<int>{0});
}

TEST_F(LoginDelay, AConnectionThatEndedMeanwhileGetsNoAnswer) {
  for (int i = 0; i < 5; ++i) CountFailedLogin(server, "127.0.0.7");
  bool answered = false;
  EXPECT_FALSE(AnswerLoginAttempt(server, server.connections[0].socket, "127.0.0.7", [&](int) { answered = true; }));
  server.RemoveConnection(0);  // the client gave up; its socket is gone
  RunTimersBooked();
  EXPECT_FALSE(answered);
  EXPECT_EQ(server.connections.size(), 1u);
}

}  // namespace
