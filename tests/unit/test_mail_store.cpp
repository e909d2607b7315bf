// The clock of message base names: strictly increasing, milliseconds 0 to 999.
#include <gtest/gtest.h>

#include "reception/mail_store.h"

TEST(BaseNameClock, NextTimeTable) {
  struct Case {
    const char* label;
    BaseNameTime last, now, next;
  } cases[] = {
      {"the clock moved on", {100, 5}, {100, 6}, {100, 6}},
      {"a later second", {100, 999}, {101, 0}, {101, 0}},
      {"same millisecond", {100, 5}, {100, 5}, {100, 6}},
      {"the clock went back", {100, 5}, {99, 900}, {100, 6}},
      {"carried into the next second", {100, 999}, {100, 999}, {101, 0}},
      {"first name of the process", {}, {100, 0}, {100, 0}},
  };
  for (const Case& c : cases) {
    BaseNameTime got = NextBaseNameTime(c.last, c.now);
    EXPECT_EQ(got.second, c.next.second) << c.label;
    EXPECT_EQ(got.millisecond, c.next.millisecond) << c.label;
  }
}

TEST(BaseNameClock, ABurstKeepsAThreeDigitFieldAndOrder) {
  // Far more names than milliseconds in a second: each name's millisecond
  // field stays within three digits and the names sort in making order.
  std::string previous;
  for (int i = 0; i < 3000; ++i) {
    std::string name = MakeBaseName();
    std::size_t underscore = name.find('_');
    ASSERT_GE(underscore, 15u) << name;
    ASSERT_LE(underscore, 17u) << name;
    std::string key = name.substr(0, 14) + std::string(17 - underscore, '0') + name.substr(14, underscore - 14);
    EXPECT_LT(previous, key) << name;
    previous = key;
  }
}
