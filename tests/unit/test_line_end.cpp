#include <gtest/gtest.h>

#include "core/line_end.h"

TEST(LineEnd, TrimAndStripTable) {
  struct Case {
    std::string in, trimmed, stripped;
  } cases[] = {
      {"abc\r\n", "abc", "abc"},
      {"abc\n\r", "abc", "abc"},
      {"abc\r\n\r\n", "abc", "abc\r\n"},
      {"abc\n", "abc", "abc\n"},  // a bare LF stays for StripLineEnd
      {"abc\r", "abc", "abc\r"},
      {"a\nb", "a", "a"},  // an LF before the last character cuts it, line end or not
      {"abc", "abc", "abc"},
      {"\n", "", "\n"},  // shorter than two characters: StripLineEnd leaves it
      {"\r\n", "", ""},
      {"", "", ""},
      {"abc\r\r\n", "abc", "abc\r"},
  };
  for (const Case& c : cases) {
    std::string t = c.in;
    TrimLineEnd(t);
    EXPECT_EQ(t, c.trimmed) << "TrimLineEnd of " << ::testing::PrintToString(c.in);
    std::string s = c.in;
    StripLineEnd(s);
    EXPECT_EQ(s, c.stripped) << "StripLineEnd of " << ::testing::PrintToString(c.in);
  }
}
