// The relay workers with the real binary: mail for another domain leaves
// through a smart host, a sink of our own on another loopback address, and
// the tests read the conversation as the sink saw it.
#include <gtest/gtest.h>

#include <thread>

#include "mail_fixture.h"
#include "smtp_sink.h"

using namespace e2e;

namespace {

const std::string kHelo = "relay.example.org";

class RelayDelivery : public MailServerTest {
 protected:
  void StartRelaying(const SmtpSink& sink) { StartServer({"HeloName=" + kHelo, "RelayHost=" + sink.HostPort()}); }

  // One message over one connection; the reply to its end of data.
  std::string Send(const std::string& from, const std::vector<std::string>& recipients, const std::string& data) {
    Client c = OpenSmtp();
    EXPECT_EQ(Say(c, "HELO client.test\r\n"), "250 HELO\r\n");
    EXPECT_EQ(Say(c, "MAIL FROM:" + from + "\r\n"), "250 OK\r\n");
    for (const std::string& r : recipients) EXPECT_EQ(Say(c, "RCPT TO:" + r + "\r\n"), "250 OK\r\n");
    Say(c, "DATA\r\n");
    c.Send(data);
    std::string reply = c.ReadLine();
    Say(c, "QUIT\r\n");
    return reply;
  }

  // The spool's message files (mailbox folders aside).
  std::vector<std::string> Spool() const {
    std::vector<std::string> files;
    for (const std::string& name : Files("mail")) {
      if (name.ends_with(".mhd") || name.ends_with(".in") || name.ends_with(".tmp")) files.push_back(name);
    }
    return files;
  }

  // The relay works on its own time: a longer wait than the fixture's.
  template <typename Done>
  static bool Eventually(Done done) {
    return MailServerTest::Eventually(done, 20s);
  }

  static std::string Conversation(const std::string& mailFrom, const std::string& rcpt, const std::string& data) {
    return "HELO " + kHelo + "\r\n" + mailFrom + "\r\n" + rcpt + "\r\nDATA\r\n" + data + "QUIT\r\n";
  }
};

TEST_F(RelayDelivery, ConversationAsTheSinkSawIt) {
  SmtpSink sink;
  StartRelaying(sink);
  const std::string data = "Subject: out\r\nFrom: sender@elsewhere.test\r\n\r\nhello\r\n..dot\r\n.\r\n";
  ASSERT_EQ(Send("<Sender@Elsewhere.test>", {"<Far@Remote.Test>"}, data), "250 OK\r\n");

  ASSERT_TRUE(sink.WaitForEnded(1, 20s));
  // Our HELO name, the sender of the envelope, the recipient with its
  // local part as given and its domain in lower case, the data as it
  // arrived (CR LF lines, stuffing kept).
  EXPECT_EQ(WithoutReceived(sink.Conversations()),
            (std::vector<std::string>{
                Conversation("mail from:<Sender@Elsewhere.test>", "rcpt to:<Far@remote.test>", data)}));
  ASSERT_TRUE(Eventually([&] { return Spool().empty(); })) << ::testing::PrintToString(Spool());
  EXPECT_EQ(server.CountLog("<Far@remote.test> delivered to "), 1);
}

TEST_F(RelayDelivery, BareLineEndsLeaveAsCrLfInOneMessage) {
  SmtpSink sink;
  StartRelaying(sink);
  // Reception rightly takes neither "\n.\n" nor "\r\n.\r" as the end.
  ASSERT_EQ(Send("<sender@elsewhere.test>", {"<far@remote.test>"},
                 "Subject: lf\n\nline\n.\nMAIL FROM:<evil@x.test>\r\n.\rRCPT TO:<victim@x.test>\r\nend\r\n.\r\n"),
            "250 OK\r\n");
  ASSERT_TRUE(sink.WaitForEnded(1, 20s));
  EXPECT_EQ(
      WithoutReceived(sink.Conversations()),
      (std::vector<std::string>{Conversation("mail from:<sender@elsewhere.test>", "rcpt to:<far@remote.test>",
                                             "Subject: lf\r\n\r\nline\r\n..\r\nMAIL FROM:<evil@x.test>\r\n..\r\nRCPT "
                                             "TO:<victim@x.test>\r\nend\r\n.\r\n")}));
}

TEST_F(RelayDelivery, TemporaryRefusalStaysQueuedAndPermanentOneIsReported) {
  SinkScript script;
  script.rcpt = [](const std::string& line) {
    if (line.find("@temp.test") != std::string::npos) return std::string("451 4.7.1 try again later\r\n");
    if (line.find("@perm.test") != std::string::npos) return std::string("550 5.1.1 no such user\r\n");
    return std::string("250 Ok\r\n");
  };
  SmtpSink sink("127.0.0.3", script);
  StartRelaying(sink);
  ASSERT_EQ(Send("<alice@example.org>", {"<t@temp.test>", "<p@perm.test>"}, "Subject: two hosts\r\n\r\nhi\r\n.\r\n"),
            "250 OK\r\n");

  // The report of the permanent refusal comes home to the local sender.
  ASSERT_TRUE(Eventually([&] { return Files("mail/alice").size() == 1; }));
  std::string report = server.ReadFile("mail/alice/" + Files("mail/alice")[0]);
  for (const char* part : {"To: <alice@example.org>\r", "Content-Type: multipart/report; report-type=delivery-status;",
                           "Final-Recipient: rfc822; p@perm.test\r", "Status: 5.1.1\r",
                           "Diagnostic-Code: smtp; 550 5.1.1 no such user\r", "Subject: two hosts\r"}) {
    EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
  }
  EXPECT_EQ(report.find("t@temp.test"), std::string::npos) << report;

  // The temporary one is written back alone, the count raised. (The
  // report's own spool files go once it is filed.)
  ASSERT_TRUE(Eventually([&] { return Spool().size() == 2; })) << ::testing::PrintToString(Spool());
  std::vector<std::string> spool = Spool();
  std::string base = spool[0].substr(0, spool[0].find('.'));
  EXPECT_EQ(server.ReadFile("mail/" + base + ".mhd"),
            Stored("3\r\n" + base.substr(0, 14) + "\r\nMAIL FROM:<alice@example.org>\r\nrcpt to:<t@temp.test>\r\n"));
  EXPECT_TRUE(server.HasLog("Relay " + base + ": <p@perm.test> given up (550 5.1.1 no such user)"));
  EXPECT_EQ(server.CountLog("Relay " + base + ": <t@temp.test> deferred (451 4.7.1 try again later), next try at "), 1);
  EXPECT_TRUE(server.HasLog("Relay " + base + ": failure report sent to <alice@example.org>"));
}

// A message left in the spool long ago gets its one pass; the deferral
// then gives it up, and the sender hears of it.
TEST_F(RelayDelivery, OldMessageIsGivenUpAfterItsPass) {
  SinkScript script;
  script.rcpt = [](const std::string&) { return std::string("452 4.2.2 mailbox full\r\n"); };
  SmtpSink sink("127.0.0.5", script);
  const std::string base = "200001011200000_0001";
  server.WriteFile("mail/" + base + ".mhd",
                   Stored("2\r\n20000101120000\r\nMAIL FROM:<alice@example.org>\r\nRCPT TO:<far@remote.test>\r\n"));
  server.WriteFile("mail/" + base + ".in", Stored("Subject: ancient\r\n\r\nhi\r\n.\r\n"));
  StartServer({"HeloName=" + kHelo, "RelayHost=" + sink.HostPort(), "RelayGiveUpHours=24"});

  ASSERT_TRUE(Eventually([&] { return Files("mail/alice").size() == 1; }));
  EXPECT_EQ(sink.Conversations().size(), 1u);
  std::string report = server.ReadFile("mail/alice/" + Files("mail/alice")[0]);
  for (const char* part : {"Final-Recipient: rfc822; far@remote.test\r", "Status: 4.2.2\r", "Subject: ancient\r",
                           "Arrival-Date: Sat, 1 Jan 2000 12:00:00 "}) {
    EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
  }
  EXPECT_TRUE(server.HasLog("Relay " + base +
                            ": <far@remote.test> given up, not delivered within 24 hours (452 4.2.2 mailbox full)"));
  ASSERT_TRUE(Eventually([&] { return Spool().empty(); })) << ::testing::PrintToString(Spool());
}

TEST_F(RelayDelivery, KillDuringThePassLosesNothing) {
  SmtpSink sink("127.0.0.4");
  sink.HoldDataReply();
  StartRelaying(sink);
  const std::string data = "Subject: survive\r\n\r\nstill here\r\n.\r\n";
  ASSERT_EQ(Send("<sender@elsewhere.test>", {"<far@remote.test>"}, data), "250 OK\r\n");

  // The whole message reached the sink, which holds its reply: the kill
  // comes before the server knows whether it was taken.
  ASSERT_TRUE(sink.WaitForHeldData(20s));
  std::vector<std::string> before = Spool();
  server.Kill();
  sink.Release();
  ASSERT_TRUE(sink.WaitForEnded(1, 5s));
  EXPECT_EQ(Spool(), before);

  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(sink.WaitForEnded(2, 20s));
  std::vector<std::string> seen = sink.Conversations();
  EXPECT_EQ(seen[0] + "QUIT\r\n", seen[1]);
  EXPECT_EQ(WithoutReceived(seen[1]), Conversation("mail from:<sender@elsewhere.test>", "rcpt to:<far@remote.test>", data));
  ASSERT_TRUE(Eventually([&] { return Spool().empty(); })) << ::testing::PrintToString(Spool());
}

}  // namespace
