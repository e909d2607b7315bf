// The retry schedule: the back-off, the reception stamp, the give-up rules,
// and the queue holding back an entry until its retry time.
#include <gtest/gtest.h>

#include "core/settings.h"
#include "relay/relay_queue.h"
#include "relay/retry_schedule.h"

namespace {

using std::chrono::seconds;

TEST(RetrySchedule, IntervalGrowsFromSecondsToHalfAnHour) {
  // The wait starts at 10 seconds and doubles with each further failed pass: 8 failures give 10 *
  // 2^7 = 1280. The ninth would give 2560 and is held at 1800, and a count as large as 1000 must
  // still give that cap. Zero failures wait as long as one.
  const std::pair<int, long> cases[] = {{0, 10}, {1, 10}, {2, 20}, {3, 40}, {8, 1280}, {9, 1800}, {1000, 1800}};
  for (const auto& [failed, wait] : cases) EXPECT_EQ(DefaultRetryInterval(failed), seconds(wait)) << failed;
}

// The result is the count less one, with 1 as the floor, so counts 0 and 1 also read as one failed
// pass.
TEST(RetrySchedule, FailedPassesFollowTheCount) {
  // Routing hands a message over with 2: its first failed pass leaves 3.
  const std::pair<int, int> cases[] = {{2, 1}, {3, 2}, {1001, 1000}, {1, 1}, {0, 1}};
  for (const auto& [tries, failed] : cases) EXPECT_EQ(FailedPasses(tries), failed) << tries;
}

TEST(RetrySchedule, ReceptionStampIsLocalTime) {
  // Months count from 0, so 11 is December. With tm_isdst at -1, mktime itself works out whether
  // daylight saving time applies.
  std::tm local{.tm_sec = 3,
                .tm_min = 5,
                .tm_hour = 9,
                .tm_mday = 18,
                .tm_mon = 11,
                .tm_year = 2026 - 1900,
                .tm_wday = 0,
                .tm_yday = 0,
                .tm_isdst = -1,
                .tm_gmtoff = 0,
                .tm_zone = nullptr};
  EXPECT_EQ(ParseReceptionStamp("20261218090503"), std::mktime(&local));
  // In order: empty, a digit short, a digit too many, a letter at the end, month 13, day 0, hour
  // 25. The last has the full 14 characters, so its length alone does not rule it out.
  for (const char* bad : {"", "2026121809050", "202612180905031", "2026121809050x", "20261318090503", "20261200090503",
                          "20261218250503", " 0261218090503"}) {
    EXPECT_FALSE(ParseReceptionStamp(bad).has_value()) << bad;
  }
}

TEST(RetrySchedule, GiveUpHoursSetting) {
  // Leading blanks and trailing text are tolerated. Text without a number, or a number below 1,
  // falls back to 120.
  const std::pair<const char*, int> cases[] = {{"", 120},   {"48", 48},    {" 6 hours", 6}, {"0", 120},
                                               {"-5", 120}, {"many", 120}, {"1", 1}};
  for (const auto& [text, hours] : cases) EXPECT_EQ(GiveUpHours(text), hours) << text;
}

TEST(RetrySchedule, LastPassByCountOrAge) {
  const std::time_t received = 1'800'000'000;
  struct Case {
    std::int32_t tries;
    std::optional<std::time_t> received;
    std::time_t now;
    int hours;
    bool last;
  };
  // Both limits are inclusive: count 1001 stands for the 1000th pass, and with 120 hours an age of
  // 432000 seconds ends the message while 431999 does not.
  const Case cases[] = {
      {2, received, received, 120, false},
      {1000, received, received, 120, false},
      {1001, received, received, 120, true},
      {2, received, received + 120 * 3600 - 1, 120, false},
      {2, received, received + 120 * 3600, 120, true},
      {2, received, received + 3600, 1, true},
      // No readable stamp: only the count ends it.
      {2, std::nullopt, received + 1000 * 3600, 120, false},
      {1001, std::nullopt, received, 120, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLastPass(c.tries, c.received, c.now, c.hours), c.last)
        << c.tries << " " << (c.now - received) << " " << c.hours;
  }
}

TEST(RetrySchedule, QueueHoldsAnEntryBackUntilItsRetryTime) {
  // The queue is shared by the tests in this program and no fixture empties it here, so the test
  // clears it at both ends.
  QueueClear();
  const auto start = std::chrono::steady_clock::now();
  QueueAdd({"m", 2, false});
  QueueAdd({"other", 5, false});
  RelayItem item;
  ASSERT_TRUE(QueuePickNext(item, start));
  ASSERT_EQ(item.name, "m");
  // The picked item is a copy, so the new time reaches the stored entry only through
  // QueueBumpTries, which also raises the count to 3 and frees the entry.
  item.retryAt = start + seconds(10);
  ASSERT_TRUE(QueueBumpTries(item));

  // While it waits, later arrivals go first; then it is due again.
  RelayItem next;
  ASSERT_TRUE(QueuePickNext(next, start + seconds(9)));
  EXPECT_EQ(next.name, "other");
  // "other" is now busy and "m" has a second left.
  EXPECT_FALSE(QueuePickNext(next, start + seconds(9)));
  ASSERT_TRUE(QueuePickNext(next, start + seconds(10)));
  EXPECT_EQ(next.name, "m");
  EXPECT_EQ(next.tries, 3);
  QueueClear();
}

}  // namespace
