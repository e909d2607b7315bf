// A message that cannot be made durable is never acknowledged: the client
// gets a temporary failure and the spool keeps nothing of it. One that was
// acknowledged but could not be routed (its copy or its commit failed, as
// on a full disk) is routed again at the next reload, without a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>

#include "app/server_dlg.h"
#include "core/log.h"
#include "platform/paths.h"
#include "file_helpers.h"
#include "loop_helpers.h"
#include "received_field.h"

using namespace testing_support;

namespace {

const char* g_failing_op = nullptr;
bool FailOnDataFile(const char* op, const std::string& path) {
  return g_failing_op != nullptr && std::string(op) == g_failing_op && path.size() > 3 &&
         path.compare(path.size() - 3, 3, ".in") == 0 && path.find("/bob/") == std::string::npos;
}

// Every copy into a mailbox or mail/unknown/: routing can place none.
bool FailOnCopies(const char* op, const std::string& path) {
  return g_failing_op != nullptr && std::string(op) == g_failing_op &&
         (path.find("/bob/") != std::string::npos || path.find("/unknown/") != std::string::npos);
}

std::string Exchange(int fd, const std::string& line, std::size_t reply_lines = 1) {
  if (!line.empty()) ::send(fd, line.data(), line.size(), 0);
  std::string reply;
  std::size_t lines = 0;
  std::string got;
  char c;
  while (lines < reply_lines) {
    bool ready = PumpUntil([&] { return ::recv(fd, &c, 1, MSG_DONTWAIT) == 1; });
    if (!ready) break;
    got.push_back(c);
    if (c == '\n') ++lines;
  }
  return got;
}

// MAIL, RCPT for bob and DATA, each answered as it should be.
void BeginMessage(int fd) {
  EXPECT_EQ(Exchange(fd, "MAIL FROM:<a@b.test>\r\n"), "250 OK\r\n");
  EXPECT_EQ(Exchange(fd, "RCPT TO:<bob@example.org>\r\n"), "250 OK\r\n");
  EXPECT_EQ(Exchange(fd, "DATA\r\n"), "354 Enter your data, end with <crlf>.<crlf>\r\n");
}

class SmtpStorage : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    smtp = FreeLoopbackPort();
    Put("registry.ini", "[Software\\Larkpost]\nPop3Port=" + std::to_string(FreeLoopbackPort()) +
                            "\nSmtpPort=" + std::to_string(smtp) + "\n");
    Put("domain.ini", "example.org\r\n");
    Put("popusers.ini", "'bob';'00000000';'';''\r\r\n");
    dlg.OnInitDialog();
  }
  void TearDown() override {
    g_failing_op = nullptr;
    platform::SetFileFaultHook(nullptr);
  }
  ScopedTempDir dir;
  CServerDlg dlg;
  int smtp = 0;
};

}  // namespace

TEST_P(SmtpStorage, FailedWriteOrSyncGivesTemporaryFailureAndLeavesNoSpoolFiles) {
  int fd = ConnectLoopback(smtp);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Exchange(fd, ""), "220 SMTP on Larkpost [1.0.0.1] .\r\n");
  BeginMessage(fd);
  g_failing_op = GetParam();
  platform::SetFileFaultHook(FailOnDataFile);
  EXPECT_EQ(Exchange(fd, "Subject: x\r\n\r\nbody\r\n.\r\n"), "452 Insufficient system storage\r\n");
  EXPECT_TRUE(platform::ListFiles("mail", "*").empty());
  EXPECT_TRUE(platform::ListFiles("mail/bob", "*").empty()) << "nothing delivered";

  // The disk is back: the next message goes through.
  g_failing_op = nullptr;
  BeginMessage(fd);
  EXPECT_EQ(Exchange(fd, "body\r\n.\r\n"), "250 OK\r\n");
  EXPECT_EQ(platform::ListFiles("mail/bob", "*.in").size(), 1u);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Faults, SmtpStorage, ::testing::Values("write", "sync"));

// Routing's own faults: a copy that cannot be placed, a commit that fails.
class RoutingFaults : public SmtpStorage {};

TEST_P(RoutingFaults, MessageRoutingLeftInTheSpoolIsRoutedAtTheNextReload) {
  std::atomic<int> warnings{0};
  int listener = AddLogListener([&warnings](const std::string& text) {
    if (text == "WARNING! Could not process NewMail") ++warnings;
  });
  int fd = ConnectLoopback(smtp);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Exchange(fd, ""), "220 SMTP on Larkpost [1.0.0.1] .\r\n");
  g_failing_op = GetParam();
  platform::SetFileFaultHook(FailOnCopies);
  BeginMessage(fd);
  EXPECT_EQ(Exchange(fd, "first\r\n.\r\n"), "250 OK\r\n");
  ASSERT_TRUE(PumpUntil([&] { return warnings == 1; }));
  ASSERT_EQ(platform::ListFiles("mail", "*").size(), 2u) << "kept as received";

  // Another message is still being received when the reload comes.
  int other = ConnectLoopback(smtp);
  ASSERT_GE(other, 0);
  EXPECT_EQ(Exchange(other, ""), "220 SMTP on Larkpost [1.0.0.1] .\r\n");
  BeginMessage(other);
  ::send(other, "second\r\n", 8, 0);
  PumpUntil([] { return false; }, std::chrono::milliseconds(100));

  // Space is back; the reload routes the first message and only that one.
  g_failing_op = nullptr;
  dlg.ReloadAccounts();
  ASSERT_TRUE(PumpUntil([] { return platform::ListFiles("mail", "*").size() == 2u; }));
  ASSERT_TRUE(PumpUntil([] { return platform::ListFiles("mail/bob", "*.in").size() == 1u; }));
  std::vector<std::string> delivered = platform::ListFiles("mail/bob", "*.in");
  EXPECT_EQ(testing_support::WithoutReceived(Slurp("mail/bob/" + delivered[0])), "first\r\r\n.\r\r\n");
  EXPECT_TRUE(platform::ListFiles("mail/unknown", "*").empty());

  EXPECT_EQ(Exchange(other, ".\r\n"), "250 OK\r\n");
  ASSERT_TRUE(PumpUntil([] { return platform::ListFiles("mail", "*").empty(); }));
  dlg.ReloadAccounts();
  PumpUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(platform::ListFiles("mail/bob", "*.in").size(), 2u);
  EXPECT_EQ(warnings, 1);
  RemoveLogListener(listener);
  ::close(other);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Faults, RoutingFaults, ::testing::Values("copy", "sync"));
