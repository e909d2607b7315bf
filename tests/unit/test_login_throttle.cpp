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
  EXPECT_EQ(table.Book("127.0.0.7", t0), t0) << "an address never seen";
  for (int i = 1; i <= 4; ++i) {
    EXPECT_FALSE(table.Failed("127.0.0.7", t0)) << i;
    EXPECT_EQ(table.Book("127.0.0.7", t0), t0) << i;
  }
  EXPECT_TRUE(table.Failed("127.0.0.7", t0)) << "the fifth failure starts the slowdown";
  EXPECT_EQ(table.Failures("127.0.0.7", t0), 5);
  EXPECT_EQ(table.Book("127.0.0.7", t0 + 5s), t0 + 6s);
  EXPECT_EQ(table.Book("127.0.0.8", t0 + 5s), t0 + 5s) << "other addresses are not slowed";
  EXPECT_FALSE(table.Failed("127.0.0.7", t0 + 6s)) << "the start is reported once";
}

// An IPv6 client may hold a whole /64; hopping within it must not bring
// fresh free failures. Another /64 is another client.
TEST(LoginThrottle, AnIpv6SlashSixtyFourCountsAsOneAddress) {
  LoginThrottle table;
  Fail(table, "2001:db8:1:2::10", 4, t0);
  EXPECT_TRUE(table.Failed("2001:db8:1:2:ffff:ffff:ffff:ffff", t0)) << "the fifth failure in the /64";
  EXPECT_EQ(table.Failures("2001:db8:1:2::77", t0), 5);
  struct Case {
    const char* address;
    bool slowed;
  } cases[] = {
      {"2001:db8:1:2::10", true},
      {"2001:DB8:1:2:0:0:0:99", true},  // another spelling, same /64
      {"2001:db8:1:3::10", false},      // the next /64
      {"2001:db8:1:2::", true},
      {"2001:db8:1:2::10", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table.Book(c.address, t0) > t0, c.slowed) << c.address;
  }
  Fail(table, "10.0.0.1", 5, t0);
  EXPECT_EQ(table.Failures("10.0.0.2", t0), 0) << "IPv4 addresses count one by one";
  EXPECT_EQ(table.Failures("::ffff:10.0.0.1", t0), 5) << "IPv4-mapped is the IPv4 address";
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
    EXPECT_EQ(table.Book("10.0.0.1", t0), t0 + c.wait) << c.failures;
  }
}

// Attempts of one address in parallel: each answer booked for later is a
// failure in flight until it is answered, so the answers come as they would
// one after another on a single connection.
TEST(LoginThrottle, ParallelAttemptsWaitAsIfOneAfterAnother) {
  enum Op {
    kBook,   // an attempt arrives; its answer is booked for `expect`
    kWrong,  // a booked answer goes out: a wrong password
    kRight,  // a booked answer goes out: a right password, or the client left
    kFail,   // an attempt answered at once fails
  };
  struct Step {
    Op op;
    std::chrono::milliseconds at;
    std::chrono::milliseconds expect{};
  };
  // The steps of a case that starts from an address just slowed: five
  // failures answered at once.
  auto Slowed = [](std::vector<Step> then) {
    std::vector<Step> steps(5, Step{kFail, 0s});
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
  } cases[] = {
      {"a burst from a fresh address: five at once, then 1 s, 2 s, 4 s, 8 s apart",
       {{kBook, 0s, 0s},
        {kFail, 0s},
        {kBook, 0s, 0s},
        {kFail, 0s},
        {kBook, 0s, 0s},
        {kFail, 0s},
        {kBook, 0s, 0s},
        {kFail, 0s},
        {kBook, 0s, 0s},
        {kFail, 0s},
        {kBook, 0s, 1s},
        {kBook, 0s, 3s},
        {kBook, 0ms, 7s},
        {kBook, 500ms, 15s}}},
      {"the delay keeps doubling up to 30 s however many wait", Slowed({{kBook, 0s, 1s},
                                                                        {kBook, 0s, 3s},
                                                                        {kBook, 0s, 7s},
                                                                        {kBook, 0s, 15s},
                                                                        {kBook, 0s, 31s},
                                                                        {kBook, 0s, 61s},
                                                                        {kBook, 0s, 91s}})},
      {"answers as they go out leave the later bookings as they were",
       Slowed({{kBook, 0s, 1s}, {kBook, 0s, 3s}, {kWrong, 1s}, {kBook, 1s, 7s}, {kWrong, 3s}, {kBook, 3s, 15s}})},
      {"a right password among them counts no failure: the next waits 4 s, not 8 s", Slowed({{kBook, 0s, 1s},
                                                                                             {kBook, 0s, 3s},
                                                                                             {kBook, 0s, 7s},
                                                                                             {kWrong, 1s},
                                                                                             {kRight, 3s},
                                                                                             {kBook, 3s, 11s},
                                                                                             {kWrong, 7s},
                                                                                             {kBook, 7s, 19s}})},
      {"a client that left before its answer counts no failure either",
       Slowed({{kBook, 0s, 1s}, {kBook, 0s, 3s}, {kRight, 1s}, {kBook, 1s, 5s}})},
      {"once the queue is through, the delay counts from now",
       Slowed({{kBook, 0s, 1s}, {kWrong, 1s}, {kBook, 10s, 12s}, {kRight, 12s}, {kBook, 20s, 22s}})},
  };
  for (const Case& c : cases) {
    LoginThrottle table;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (step.op == kBook) {
        EXPECT_EQ(table.Book("::1", t0 + step.at) - t0, step.expect) << c.label << ", step " << i;
        continue;
      }
      if (step.op != kFail) table.Settle("::1");
      if (step.op != kRight) table.Failed("::1", t0 + step.at);
    }
    EXPECT_EQ(table.Book("2001:db8::2", t0 + 1min), t0 + 1min) << c.label << ": other addresses are not slowed";
  }
}

TEST(LoginThrottle, FailuresCountOnlyWithinTheWindow) {
  LoginThrottle table;
  const auto window = table.policy().window;
  // Failures that each come within the window of the one before accumulate.
  for (int i = 0; i < 5; ++i) table.Failed("a", t0 + i * (window - 1s));
  EXPECT_GT(table.Book("a", t0 + 4 * (window - 1s)), t0 + 4 * (window - 1s));
  // Spaced further apart, they never reach the limit.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(table.Failed("b", t0 + i * (window + 1s))) << i;
  EXPECT_EQ(table.Failures("b", t0 + 9 * (window + 1s)), 1);

  // A window after its last failure the address is free again, and a new
  // run of failures is reported anew.
  Fail(table, "c", 7, t0);
  Clock::time_point later = t0 + window + 1s;
  EXPECT_EQ(table.Failures("c", later), 0);
  EXPECT_EQ(table.Book("c", later), later);
  Fail(table, "c", 4, later);
  EXPECT_TRUE(table.Failed("c", later));
}

TEST(LoginThrottle, SpentEntriesExpire) {
  LoginThrottle table;
  for (int i = 0; i < 100; ++i) Fail(table, "10.0.1." + std::to_string(i), 6, t0);
  table.Book("10.0.1.0", t0);
  table.Settle("10.0.1.0");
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
  EXPECT_EQ(table.Book("a", t0), t0 + 1h);
  table.Failed("b", t0 + 30s);  // sweeps: a's failures are spent, its answer is not
  EXPECT_EQ(table.Size(), 2u);
}

TEST(LoginThrottle, AFullTableMakesRoomByEvictingTheAddressQuietLongest) {
  LoginThrottle::Policy policy;
  policy.maxAddresses = 3;
  LoginThrottle table(policy);
  Fail(table, "a", 5, t0);
  Fail(table, "b", 5, t0 + 1s);
  Fail(table, "c", 5, t0 + 2s);
  // A new address is counted and slowed like any other: it takes a's place.
  Fail(table, "d", 4, t0 + 3s);
  EXPECT_TRUE(table.Failed("d", t0 + 3s));
  EXPECT_EQ(table.Book("d", t0 + 3s), t0 + 4s);
  EXPECT_EQ(table.Size(), 3u);
  EXPECT_EQ(table.Failures("a", t0 + 3s), 0);
  // A booked attempt keeps b active: c, quiet longest now, goes for e.
  EXPECT_EQ(table.Book("b", t0 + 4s), t0 + 5s);
  Fail(table, "e", 1, t0 + 5s);
  EXPECT_EQ(table.Failures("c", t0 + 5s), 0);
  EXPECT_EQ(table.Failures("b", t0 + 5s), 5);
  EXPECT_EQ(table.Failures("d", t0 + 5s), 5);
  EXPECT_EQ(table.Failures("e", t0 + 5s), 1);
  // d goes next, its booked answer still ahead; that answer then settles
  // nothing and brings no entry back.
  Fail(table, "f", 1, t0 + 6s);
  EXPECT_EQ(table.Failures("d", t0 + 6s), 0);
  table.Settle("d");
  EXPECT_EQ(table.Size(), 3u);
  EXPECT_EQ(table.Book("d", t0 + 6s), t0 + 6s);
}

TEST(LoginThrottle, ANewAddressIsSlowedInAFullTableOfTheDefaultSize) {
  LoginThrottle table;
  for (std::size_t i = 0; i < table.policy().maxAddresses; ++i) table.Failed("10." + std::to_string(i), t0);
  Fail(table, "192.0.2.1", 5, t0 + 1s);
  EXPECT_EQ(table.Book("192.0.2.1", t0 + 1s), t0 + 2s);
  EXPECT_EQ(table.Size(), table.policy().maxAddresses);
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
  Clock::time_point now = Clock::now();
  EXPECT_EQ(server.logins.Book("127.0.0.7", now) - now, 20ms) << "the attempt left counts no failure";
}

TEST_F(LoginDelay, AnAnswerCountsItsOwnFailureOnce) {
  // A failed answer that goes on to a pipelined login books it behind its
  // own failure alone, not also behind itself still in flight.
  for (int i = 0; i < 5; ++i) CountFailedLogin(server, "127.0.0.7");
  std::chrono::nanoseconds next{};
  EXPECT_FALSE(AnswerLoginAttempt(server, server.connections[0].socket, "127.0.0.7", [&](int) {
    CountFailedLogin(server, "127.0.0.7");
    Clock::time_point now = Clock::now();
    next = server.logins.Book("127.0.0.7", now) - now;
  }));
  ASSERT_TRUE(testing_support::PumpUntil([&] { return next.count() != 0; }));
  EXPECT_EQ(next, 40ms) << "the wait after six failures";
}

}  // namespace
