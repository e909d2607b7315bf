// A MAIL FROM whose envelope cannot be written opens no transaction: the
// client may try again at once, and no half-written envelope is left to
// collect recipient lines.
#include <gtest/gtest.h>

#include <string>

#include "app/server_dlg.h"
#include "platform/paths.h"
#include "file_helpers.h"
#include "loop_helpers.h"

using namespace testing_support;

namespace {

// Names the file operation to refuse, or null to refuse none. The hook is a plain function, so the
// test's choice reaches it through this global.
const char* g_envelope_fault = nullptr;
bool FailOnEnvelope(const char* op, const std::string& path) {
  // The size check keeps path.size() - 4 from wrapping round on short paths. Paths with another
  // ending still succeed.
  return g_envelope_fault != nullptr && std::string(op) == g_envelope_fault && path.size() > 4 &&
         path.compare(path.size() - 4, 4, ".mhd") == 0;
}

// Sends a line and runs the loop until the reply line is back.
std::string Say(int fd, const std::string& line) {
  ::send(fd, line.data(), line.size(), 0);
  std::string reply;
  char c;
  // One byte is taken at a time, so nothing after the line feed is lost to the next call. The loop
  // runs between reads because the server answers from it; if no byte comes in time, the partial
  // text is returned.
  while ((reply.empty() || reply.back() != '\n') && PumpUntil([&] { return ::recv(fd, &c, 1, MSG_DONTWAIT) == 1; })) {
    reply.push_back(c);
  }
  return reply;
}

class SmtpTransaction : public ::testing::TestWithParam<const char*> {
 protected:
  void TearDown() override {
    g_envelope_fault = nullptr;
    platform::SetFileFaultHook(nullptr);
  }
  // Declared before dlg, so the folder exists before the server object and outlives it.
  ScopedTempDir dir;
  CServerDlg dlg;
};

}  // namespace

TEST_P(SmtpTransaction, FailedEnvelopeWriteLeavesNoTransactionOpen) {
  int smtp = FreeLoopbackPort();
  Put("registry.ini", "[Software\\Larkpost]\nSmtpPort=" + std::to_string(smtp) +
                          "\nPop3Port=" + std::to_string(FreeLoopbackPort()) + "\n");
  Put("domain.ini", "example.org\r\n");
  Put("popusers.ini", "'bob';'00000000';'';''\r\r\n");
  dlg.OnInitDialog();
  int fd = ConnectLoopback(smtp);
  ASSERT_GE(fd, 0);
  // Sending nothing just collects the greeting.
  EXPECT_EQ(Say(fd, ""), "220 SMTP on Larkpost [1.0.0.1] .\r\n");

  g_envelope_fault = GetParam();
  // Installed only after startup, so the fault meets no file work but the transaction's.
  platform::SetFileFaultHook(FailOnEnvelope);
  EXPECT_EQ(Say(fd, "MAIL FROM:<a@b.test>\r\n"), "501 Server Error\r\n");
  EXPECT_TRUE(platform::ListFiles("mail", "*").empty()) << "no envelope left behind";

  // The hook stays installed but now refuses nothing.
  g_envelope_fault = nullptr;
  EXPECT_EQ(Say(fd, "MAIL FROM:<a@b.test>\r\n"), "250 OK\r\n") << "not a second MAIL FROM";
  EXPECT_EQ(Say(fd, "RCPT TO:<bob@example.org>\r\n"), "250 OK\r\n");
  EXPECT_EQ(Say(fd, "DATA\r\n"), "354 Enter your data, end with <crlf>.<crlf>\r\n");
  EXPECT_EQ(Say(fd, "body\r\n.\r\n"), "250 OK\r\n");
  EXPECT_EQ(platform::ListFiles("mail/bob", "*.in").size(), 1u);
  EXPECT_TRUE(PumpUntil([] { return platform::ListFiles("mail", "*").empty(); })) << "routed";
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Faults, SmtpTransaction, ::testing::Values("create", "write"));
