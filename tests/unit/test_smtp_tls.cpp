// The SMTP conversation with a certificate loaded: what EHLO offers, the
// refusals of STARTTLS, the upgrade that forgets everything sent before
// it, and the size limit EHLO declares. Without a certificate EHLO keeps
// its refusal.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/paths.h"
#include "reception/smtp_session.h"
#include "file_helpers.h"
#include "session_driver.h"

using namespace testing_support;

namespace {

// Each test plays a client against a fake server, sending raw lines with Say and comparing the
// exact reply text. The fixture supplies settings, a domain, a user, a mailbox folder and test
// credentials, so that a message can go all the way to a file. Session state carries over from one
// Say to the next, so the order of the lines is part of each test. The number after the text
// matches the reply lines awaited, four for this greeting.
constexpr char kEhloWithTls[] = "250-mx.example.org\r\n250-STARTTLS\r\n250-8BITMIME\r\n250 SIZE 1000\r\n";
constexpr char kEhloOnTls[] = "250-mx.example.org\r\n250-8BITMIME\r\n250 SIZE 1000\r\n";

class SmtpTls : public ::testing::Test {
 protected:
  void SetUp() override {
    Put("registry.ini", "[Software\\Larkpost]\nHeloName=mx.example.org\nSmtpMaxMessageSize=1000\n");
    std::filesystem::create_directories("mail/bob");
    server.domains.push_back("example.org");
    server.users.push_back(UserRecord{"", "BOB", "00000000", ""});
    server.tls = TestCredentials();
    // A fatal failure here keeps the test body from running, since without credentials the EHLO
    // replies would all differ.
    ASSERT_NE(server.tls, nullptr);
  }
  // Nothing of a message reached the spool or a mailbox.
  static bool NoMail() {
    return platform::ListFiles("mail", "*.*").empty() && platform::ListFiles("mail/bob", "*").empty();
  }

  // Members are built in this order and destroyed in reverse: smtp is made from server, so it must
  // come after it, and dir outlasts both.
  ScopedTempDir dir;
  FakeServer server;
  SessionDriver smtp{server, ConnectionKind::Smtp, ProcessSmtpRead};
};

TEST_F(SmtpTls, EhloOffersTheExtensionsOnlyWithACertificate) {
  EXPECT_EQ(smtp.Say("EHLO client\r\n", 4), kEhloWithTls);
  // The session is already open, so the changed answers show that the credentials are looked at
  // per command, not once at connect.
  server.tls.reset();
  EXPECT_EQ(smtp.Say("EHLO client\r\n"), "501 not implemented\r\n");
  EXPECT_EQ(smtp.Say("STARTTLS\r\n"), "500 Command not recognized\r\n") << "unknown, as without TLS";
  EXPECT_EQ(smtp.Say("HELO client\r\n"), "250 HELO\r\n");
}

TEST_F(SmtpTls, StartTlsRefusals) {
  // The last case shows a match by prefix: the X of STARTTLSX counts as a parameter, giving 501,
  // not the 500 of an unknown command.
  struct Case {
    const char* label;
    const char* before;  // a greeting first, or none
    const char* command;
    const char* reply;
  } cases[] = {
      {"before HELO or EHLO", nullptr, "STARTTLS\r\n", "503 Bad sequence of commands\r\n"},
      {"with a parameter", "EHLO c\r\n", "STARTTLS now\r\n", "501 Syntax error (no parameters allowed)\r\n"},
      {"word run on", "EHLO c\r\n", "STARTTLSX\r\n", "501 Syntax error (no parameters allowed)\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new session for each case keeps an earlier greeting from satisfying the "before HELO or
    // EHLO" check.
    FakeServer fresh;
    fresh.tls = server.tls;
    SessionDriver session(fresh, ConnectionKind::Smtp, ProcessSmtpRead);
    if (c.before != nullptr) session.Say(c.before, 4);
    EXPECT_EQ(session.Say(c.command), c.reply);
    EXPECT_FALSE(session.Socket().TlsStarted());
    EXPECT_EQ(session.Say("NOOP\r\n"), "220 OK\r\n") << "the conversation goes on in clear";
  }
}

// CVE-2011-0411: commands sent in clear with STARTTLS must never be taken
// as if they had come through TLS.
TEST_F(SmtpTls, UpgradeDropsPipelinedCommandsAndTheTransaction) {
  EXPECT_EQ(smtp.Say("EHLO client\r\n", 4), kEhloWithTls);
  EXPECT_EQ(smtp.Say("MAIL FROM:<a@b.test>\r\n"), "250 OK\r\n");
  EXPECT_EQ(smtp.Say("STARTTLS\r\nMAIL FROM:<evil@b.test>\r\nRCPT TO:<bob@example.org>\r\n"),
            "220 Ready to start TLS\r\n");
  ASSERT_TRUE(smtp.Handshake());
  EXPECT_EQ(smtp.Replies(1, 300), "") << "nothing answered the pipelined lines";
  EXPECT_TRUE(NoMail()) << "the open transaction went with the upgrade";

  EXPECT_EQ(smtp.Say("STARTTLS\r\n"), "503 TLS already active\r\n");
  // This goes before the new EHLO, so the refusal shows that the upgrade itself dropped the
  // sender.
  EXPECT_EQ(smtp.Say("RCPT TO:<bob@example.org>\r\n"), "501 Server Error\r\n") << "no MAIL FROM survived";
  EXPECT_EQ(smtp.Say("EHLO client\r\n", 3), kEhloOnTls);
  EXPECT_EQ(smtp.Say("MAIL FROM:<a@b.test>\r\n"), "250 OK\r\n");
  EXPECT_EQ(smtp.Say("RCPT TO:<bob@example.org>\r\n"), "250 OK\r\n");
  EXPECT_EQ(smtp.Say("DATA\r\n"), "354 Enter your data, end with <crlf>.<crlf>\r\n");
  EXPECT_EQ(smtp.Say("Subject: t\r\n\r\n\xe4\xb8\xad\r\n.\r\n"), "250 OK\r\n");
  ASSERT_EQ(platform::ListFiles("mail/bob", "*.in").size(), 1u);
}

TEST_F(SmtpTls, DeclaredSizeIsEnforced) {
  EXPECT_EQ(smtp.Say("EHLO client\r\n", 4), kEhloWithTls);
  EXPECT_EQ(smtp.Say("MAIL FROM:<a@b.test> SIZE=1001\r\n"), "552 Message size exceeds fixed maximum message size\r\n");
  EXPECT_TRUE(NoMail());
  // SIZE=20 is only a declaration: more than 1,000 bytes follow, and the bytes received decide the
  // refusal.
  EXPECT_EQ(smtp.Say("MAIL FROM:<a@b.test> SIZE=20 BODY=8BITMIME\r\n"), "250 OK\r\n");
  EXPECT_EQ(smtp.Say("RCPT TO:<bob@example.org>\r\n"), "250 OK\r\n");
  EXPECT_EQ(smtp.Say("DATA\r\n"), "354 Enter your data, end with <crlf>.<crlf>\r\n");
  // 1,000 bytes pass, one more does not; the reply follows the end.
  EXPECT_EQ(smtp.Say(std::string(998, 'x') + "\r\n", 1, 300), "");
  // The first send was 998 + 2 = 1,000 bytes; "y" and its line end make 1,003. The answered NOOP
  // shows that the session is back to reading commands.
  EXPECT_EQ(smtp.Say("y\r\n.\r\nNOOP\r\n", 2), "552 Message size exceeds fixed maximum message size\r\n220 OK\r\n");
  EXPECT_TRUE(PumpUntil([] { return NoMail(); })) << "the files of the refused message went";

  EXPECT_EQ(smtp.Say("MAIL FROM:<a@b.test>\r\n"), "250 OK\r\n") << "the transaction ended";
  EXPECT_EQ(smtp.Say("RCPT TO:<bob@example.org>\r\n"), "250 OK\r\n");
  EXPECT_EQ(smtp.Say("DATA\r\n"), "354 Enter your data, end with <crlf>.<crlf>\r\n");
  // 998 + 2 is 1,000 again, so the closing dot line is not counted.
  EXPECT_EQ(smtp.Say(std::string(998, 'x') + "\r\n.\r\n"), "250 OK\r\n") << "exactly the limit";
}

// The limit comes with EHLO: after HELO, both SIZE=5000 and a body line of 3,002 bytes pass the
// configured 1,000.
TEST_F(SmtpTls, HeloSessionsKeepNoLimit) {
  EXPECT_EQ(smtp.Say("HELO client\r\n"), "250 HELO\r\n");
  EXPECT_EQ(smtp.Say("MAIL FROM:<a@b.test> SIZE=5000\r\n"), "250 OK\r\n");
  EXPECT_EQ(smtp.Say("RCPT TO:<bob@example.org>\r\n"), "250 OK\r\n");
  EXPECT_EQ(smtp.Say("DATA\r\n"), "354 Enter your data, end with <crlf>.<crlf>\r\n");
  EXPECT_EQ(smtp.Say(std::string(3000, 'x') + "\r\n.\r\n"), "250 OK\r\n");
}

}  // namespace
