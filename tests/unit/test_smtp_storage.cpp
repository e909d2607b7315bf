// A message that cannot be made durable is never acknowledged: the client
// gets a temporary failure and the spool keeps nothing of it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/server_dlg.h"
#include "file_helpers.h"
#include "loop_helpers.h"
#include "platform/paths.h"

using namespace testing_support;

namespace {

const char* g_failing_op = nullptr;
bool FailOnDataFile(const char* op, const std::string& path) {
  return g_failing_op != nullptr && std::string(op) == g_failing_op && path.size() > 3 &&
         path.compare(path.size() - 3, 3, ".in") == 0 && path.find("/bob/") == std::string::npos;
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
  EXPECT_EQ(Exchange(fd, "MAIL FROM:<a@b.test>\r\n"), "250 OK\r\n");
  EXPECT_EQ(Exchange(fd, "RCPT TO:<bob@example.org>\r\n"), "250 OK\r\n");
  EXPECT_EQ(Exchange(fd, "DATA\r\n"), "354 Enter your data, end with <crlf>.<crlf>\r\n");
  g_failing_op = GetParam();
  platform::SetFileFaultHook(FailOnDataFile);
  EXPECT_EQ(Exchange(fd, "Subject: x\r\n\r\nbody\r\n.\r\n"), "452 Insufficient system storage\r\n");
  EXPECT_TRUE(platform::ListFiles("mail", "*").empty());
  EXPECT_TRUE(platform::ListFiles("mail/bob", "*").empty()) << "nothing delivered";

  // The disk is back: the next message goes through.
  g_failing_op = nullptr;
  EXPECT_EQ(Exchange(fd, "MAIL FROM:<a@b.test>\r\n"), "250 OK\r\n");
  EXPECT_EQ(Exchange(fd, "RCPT TO:<bob@example.org>\r\n"), "250 OK\r\n");
  EXPECT_EQ(Exchange(fd, "DATA\r\n"), "354 Enter your data, end with <crlf>.<crlf>\r\n");
  EXPECT_EQ(Exchange(fd, "body\r\n.\r\n"), "250 OK\r\n");
  EXPECT_EQ(platform::ListFiles("mail/bob", "*.in").size(), 1u);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Faults, SmtpStorage, ::testing::Values("write", "sync"));
