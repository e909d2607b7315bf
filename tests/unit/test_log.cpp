#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "file_helpers.h"
#include "loop_helpers.h"

using namespace testing_support;

namespace {

// The log file's lines without their time stamps.
std::vector<std::string> LogFileTexts() {
  std::string file = Slurp("larkpost.log");
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = file.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(file.substr(start + 20, end - start - 20));  // after "YYYY-MM-DD HH:MM:SS "
  }
  return lines;
}

// Texts "<thread> <number>" must come in increasing number per thread.
bool InOrderPerThread(const std::vector<std::string>& texts, int threads, int per_thread, bool complete) {
  std::vector<int> next(threads, 0);
  for (const std::string& t : texts) {
    int thread = 0, number = 0;
    if (std::sscanf(t.c_str(), "%d %d", &thread, &number) != 2 || thread < 0 || thread >= threads) return false;
    if (complete ? number != next[thread] : number < next[thread]) return false;
    next[thread] = number + 1;
  }
  if (!complete) return true;
  for (int n : next) {
    if (n != per_thread) return false;
  }
  return true;
}

}  // namespace

// One text is one line in the log file, whatever a client put into it; the
// listeners (the console's log display) get the text as it was logged.
TEST(Log, EscapeControlBytesWritesOutWhatCouldDriveATerminal) {
  struct Case {
    const char* label;
    std::string text, escaped;
  } cases[] = {
      {"plain text and tab stay", "a b\tc", "a b\tc"},
      {"line ends", "one\r\ntwo\n", "one\\r\\ntwo\\n"},
      {"escape sequence and bell", "\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\x7f"},
      {"bytes above 0x7f stay (GBK text)", "\xd3\xc3", "\xd3\xc3"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControlBytes(c.text), c.escaped) << c.label;
}

TEST(Log, OneLinePerTextAndListenersGetTheOriginal) {
  ScopedTempDir dir;
  Put("registry.ini", "[Software\\Larkpost]\nLogFile=TRUE\n");
  ReadLogSettings();
  std::vector<std::string> heard;
  int id = AddLogListener([&](const std::string& text) { heard.push_back(text); });
  WriteLog("Received [0]MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\n");
  WriteLog(
      std::string("odd\x01"
                  "byte\tand tab\n"));
  FlushLog();
  RemoveLogListener(id);
  WriteLog("not heard");
  FlushLog();

  EXPECT_EQ(LogFileTexts(), (std::vector<std::string>{"Received [0]MAIL FROM:<a@b>\\r\\nRCPT TO:<c@d>",
                                                      "odd\\x01byte\tand tab", "not heard"}));
  EXPECT_EQ(heard, (std::vector<std::string>{"Received [0]MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\n",
                                             std::string("odd\x01"
                                                         "byte\tand tab\n")}));
}

// "LogFile" is read when the server reloads its files, never by the writer:
// an edit of the settings file changes nothing until then.
TEST(Log, TheLogFileSettingAppliesFromTheNextReading) {
  ScopedTempDir dir;
  Put("registry.ini", "[Software\\Larkpost]\nLogFile=FALSE\n");
  ReadLogSettings();
  WriteLog("not in the file");
  FlushLog();
  Put("registry.ini", "[Software\\Larkpost]\nLogFile=TRUE\n");
  WriteLog("before the reading");
  FlushLog();
  ReadLogSettings();
  WriteLog("in the file");
  FlushLog();
  Put("registry.ini", "[Software\\Larkpost]\nLogFile=yes\n");  // only "TRUE" is on
  ReadLogSettings();
  WriteLog("off again");
  FlushLog();
  EXPECT_EQ(LogFileTexts(), (std::vector<std::string>{"in the file"}));
}

// Many threads log at once while listeners come and go: a listener that stays
// hears every text, in each thread's order, as does the file; one that comes
// and goes hears a part, in order, and never after its removal returned.
TEST(Log, ManyThreadsLogWhileListenersComeAndGo) {
  ScopedTempDir dir;
  Put("registry.ini", "[Software\\Larkpost]\nLogFile=TRUE\n");
  ReadLogSettings();
  constexpr int kThreads = 8, kPerThread = 400;
  std::vector<std::string> all;
  int stay = AddLogListener([&](const std::string& text) { all.push_back(text); });

  struct Passing {
    std::vector<std::string> heard;
    std::atomic<bool> removed{false};
    std::atomic<int> late{0};
  };
  std::atomic<bool> done{false};
  std::atomic<int> bad_parts{0}, late_calls{0};
  std::thread churn([&] {
    while (!done) {
      auto passing = std::make_shared<Passing>();
      int id = AddLogListener([p = passing.get()](const std::string& text) {
        if (p->removed) ++p->late;
        p->heard.push_back(text);
      });
      std::this_thread::yield();
      RemoveLogListener(id);
      passing->removed = true;
      late_calls += passing->late;
      if (!InOrderPerThread(passing->heard, kThreads, kPerThread, false)) ++bad_parts;
    }
  });

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) WriteLog(std::to_string(t) + " " + std::to_string(i));
    });
  }
  for (std::thread& w : writers) w.join();
  FlushLog();
  done = true;
  churn.join();
  RemoveLogListener(stay);

  EXPECT_EQ(all.size(), std::size_t{kThreads * kPerThread});
  EXPECT_TRUE(InOrderPerThread(all, kThreads, kPerThread, true));
  std::vector<std::string> file = LogFileTexts();
  EXPECT_EQ(file, all);
  EXPECT_EQ(bad_parts, 0);
  EXPECT_EQ(late_calls, 0);
}

// Listeners may log, add and remove listeners (themselves too) and flush
// from inside a call; a listener removed by another is not called again,
// not even for the text being handed out.
TEST(Log, ListenersMayUseTheLogThemselves) {
  std::vector<std::string> first, second;
  int first_id = 0, second_id = 0;
  first_id = AddLogListener([&](const std::string& text) {
    first.push_back(text);
    if (text == "add") {
      second_id = AddLogListener([&](const std::string& t) { second.push_back(t); });
      WriteLog("from a listener");
    } else if (text == "remove") {
      RemoveLogListener(second_id);
      RemoveLogListener(first_id);
      FlushLog();  // returns at once on the writer thread
    }
  });
  for (const char* text : {"add", "remove", "after"}) {
    WriteLog(text);
    FlushLog();  // each text is fully handed out before the next is given
  }

  EXPECT_EQ(first, (std::vector<std::string>{"add", "from a listener", "remove"}));
  EXPECT_EQ(second, (std::vector<std::string>{"add", "from a listener"}));
}

// With output stuck (a listener that waits), texts beyond the limit are
// dropped, and the log says how many where they would have been.
TEST(Log, TextsBeyondTheLimitAreCountedAndReported) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> heard;
  int id = AddLogListener([&](const std::string& text) {
    std::unique_lock lock(mu);
    if (text == "stuck") cv.wait(lock, [&] { return release; });
    heard.push_back(text);
  });
  SetLogBacklogLimit(2000);
  WriteLog("stuck");
  const std::string filler(100, 'x');
  constexpr int kGiven = 40;
  for (int i = 0; i < kGiven; ++i) WriteLog(std::to_string(i) + filler);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  FlushLog();
  WriteLog("after");
  FlushLog();
  SetLogBacklogLimit(kDefaultLogBacklogBytes);
  RemoveLogListener(id);

  // "stuck", the first texts that fit in order, the notice, "after".
  ASSERT_GE(heard.size(), 3u);
  ASSERT_EQ(heard.front(), "stuck");
  ASSERT_EQ(heard.back(), "after");
  std::size_t kept = heard.size() - 3;
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, std::size_t{kGiven});
  for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(heard[1 + i], std::to_string(i) + filler);
  EXPECT_EQ(heard[kept + 1], std::to_string(kGiven - kept) + " log lines dropped: the log output could not keep up");
}
