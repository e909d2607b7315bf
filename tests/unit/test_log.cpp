#include <gtest/gtest.h>

#include "core/log.h"
#include "file_helpers.h"
#include "loop_helpers.h"

using namespace testing_support;

// One text is one line in the log file, whatever a client put into it; the
// listeners (the console's log display) get the text as it was logged.
TEST(Log, OneLinePerTextAndListenersGetTheOriginal) {
  ScopedTempDir dir;
  Put("registry.ini", "[Software\\Larkpost]\nLogFile=TRUE\n");
  std::vector<std::string> heard;
  int id = AddLogListener([&](const std::string& text) { heard.push_back(text); });
  WriteLog("Received [0]MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\n");
  WriteLog(std::string("odd\x01" "byte\tand tab\n"));
  RemoveLogListener(id);
  WriteLog("not heard");

  std::string file = Slurp("larkpost.log");
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = file.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(file.substr(start + 20, end - start - 20));  // after "YYYY-MM-DD HH:MM:SS "
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Received [0]MAIL FROM:<a@b>\\r\\nRCPT TO:<c@d>",
                                             "odd\\x01byte\tand tab", "not heard"}));
  EXPECT_EQ(heard, (std::vector<std::string>{"Received [0]MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\n",
                                             std::string("odd\x01" "byte\tand tab\n")}));
}
