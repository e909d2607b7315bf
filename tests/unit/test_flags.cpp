#include <gtest/gtest.h>

#include "core/settings.h"

// Flags are on only for "TRUE"; the readers that ignore letter case accept
// any case of it, and nothing else.
TEST(Flags, ExactAndCaseInsensitiveComparisons) {
  struct Case {
    const char* text;
    bool exact, ignoring_case;
  } cases[] = {
      {"TRUE", true, true}, {"true", false, true},   {"True", false, true},   {"FALSE", false, false},
      {"", false, false},   {"TRUE ", false, false}, {" TRUE", false, false}, {"TRUEX", false, false},
      {"1", false, false},  {"yes", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsFlagOn(c.text, FlagCompare::Exact), c.exact) << c.text;
    EXPECT_EQ(IsFlagOn(c.text, FlagCompare::IgnoreCase), c.ignoring_case) << c.text;
  }
}

TEST(Flags, NumbersFromLeadingDigits) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {
      {"110", 110}, {"  25", 25},      {"+13", 13},
      {"-5", -5},   {"2525abc", 2525}, {"", 0},
      {"abc", 0},   {"0x19", 0},       {"99999999999", 2147483647},
  };
  for (const Case& c : cases) EXPECT_EQ(SettingNumber(c.text), c.value) << c.text;
}
