// The relay workers with the real binary: mail for another domain leaves
// through a smart host, a sink of our own on another loopback address, and
// the tests read the conversation as the sink saw it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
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
  EXPECT_EQ(
      WithoutReceived(sink.Conversations()),
      (std::vector<std::string>{Conversation("mail from:<Sender@Elsewhere.test>", "rcpt to:<Far@remote.test>", data)}));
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

// A refusal over several lines reaches the report whole, each line folded
// under the first without its "550-"; the log keeps the first line.
TEST_F(RelayDelivery, MultiLineRefusalIsReportedWhole) {
  SinkScript script;
  script.rcpt = [](const std::string&) {
    return std::string("550-5.1.1 The account\r\n550-5.1.1 does not\r\n550 5.1.1 exist\r\n");
  };
  SmtpSink sink("127.0.0.11", script);
  StartRelaying(sink);
  ASSERT_EQ(Send("<alice@example.org>", {"<p@perm.test>"}, "Subject: gone\r\n\r\nhi\r\n.\r\n"), "250 OK\r\n");

  ASSERT_TRUE(Eventually([&] { return Files("mail/alice").size() == 1; }));
  const std::string report = WireForm(server.ReadFile("mail/alice/" + Files("mail/alice")[0]));
  for (const char* part : {"Status: 5.1.1\r\n",
                           "Diagnostic-Code: smtp; 550 5.1.1 The account\r\n    5.1.1 does not\r\n    5.1.1 exist\r\n",
                           "said: 550 5.1.1 The account\r\n    5.1.1 does not\r\n    5.1.1 exist\r\n"}) {
    EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
  }
  EXPECT_EQ(server.CountLog("<p@perm.test> given up (550-5.1.1 The account)"), 1)
      << ::testing::PrintToString(server.Log());
}

// A message left in the spool long ago gets its one pass; the deferral
// then gives it up, and the sender hears of it.
// A receiver that refused a step but still answers is told QUIT (RFC 5321
// section 4.1.1.10) at once, even where the connection cannot be used again:
// the sink's first conversation ends as `endsWith` says, well before the
// pool would end an idle connection.
class RelayQuit : public RelayDelivery {
 protected:
  void ExpectQuitAfter(const SinkScript& script, const std::string& endsWith) {
    SmtpSink sink("127.0.0.11", script);
    StartRelaying(sink);
    ASSERT_EQ(Send("<sender@elsewhere.test>", {"<far@remote.test>"}, "Subject: no\r\n\r\nhi\r\n.\r\n"), "250 OK\r\n");
    ASSERT_TRUE(sink.WaitForEnded(1, 4s));
    const std::string first = sink.Conversations()[0];
    EXPECT_TRUE(first.ends_with(endsWith)) << first;
  }
};

TEST_F(RelayQuit, AfterARefusedRecipientAndARefusedReset) {
  SinkScript script;
  script.rcpt = [](const std::string&) { return std::string("550 5.1.1 no such user\r\n"); };
  script.rset = "502 5.5.2 no RSET here\r\n";
  ExpectQuitAfter(script, "rcpt to:<far@remote.test>\r\nRSET\r\nQUIT\r\n");
}

TEST_F(RelayQuit, AfterARefusedHelo) {
  SinkScript script;
  script.helo = "550 5.7.1 not you\r\n";
  ExpectQuitAfter(script, "HELO " + kHelo + "\r\nQUIT\r\n");
}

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

// A receiver that closes at QUIT, or answers it with an error, has taken the
// message with its 250 to the data (RFC 5321 sections 3.3 and 6.1): it gets
// one copy, and the message leaves the spool.
TEST_F(RelayDelivery, TroubleAtQuitAfterTheDataIsNoReasonForASecondCopy) {
  struct Case {
    const char* label;
    const char* address;
    std::string quit;  // "" closes the connection without a reply
    std::string logged;
  };
  const Case cases[] = {
      {"closed at QUIT", "127.0.0.6", "", "connection closed"},
      {"QUIT refused", "127.0.0.7", "554 5.5.0 not now\r\n", "554 5.5.0 not now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SinkScript script;
    script.message = "250 2.0.0 Ok: queued as 5C1A2B\r\n";
    script.quit = c.quit;
    SmtpSink sink(c.address, script);
    StartRelaying(sink);
    const std::string data = "Subject: once\r\n\r\nonly one copy\r\n.\r\n";
    ASSERT_EQ(Send("<sender@elsewhere.test>", {"<far@remote.test>"}, data), "250 OK\r\n");

    ASSERT_TRUE(Eventually([&] { return Spool().empty(); })) << ::testing::PrintToString(Spool());
    // The connection waits a few seconds for more mail before its QUIT.
    ASSERT_TRUE(sink.WaitForEnded(1, 20s));
    EXPECT_EQ(WithoutReceived(sink.Conversations()),
              (std::vector<std::string>{
                  Conversation("mail from:<sender@elsewhere.test>", "rcpt to:<far@remote.test>", data)}));
    // The log keeps the receiver's queue id, from the reply to the data.
    EXPECT_EQ(server.CountLog("<far@remote.test> delivered to " + std::string(c.address) + " [" + c.address +
                              "]: 250 2.0.0 Ok: queued as 5C1A2B"),
              1)
        << ::testing::PrintToString(server.Log());
    // That QUIT ends an idle connection, long after the message was done
    // with: no recipient's line tells of it.
    EXPECT_EQ(server.CountLog("QUIT after the delivery failed"), 0) << c.logged;
    EXPECT_EQ(server.CountLog("deferred"), 0);
    server.Stop();
  }
}

// The subjects of the messages in the order the sink received them.
std::vector<std::string> SubjectsInArrivalOrder(const SmtpSink& sink) {
  std::vector<std::string> subjects;
  for (const std::string& conversation : sink.Messages()) {
    const std::size_t at = conversation.find("Subject: ");
    if (at == std::string::npos) continue;
    subjects.push_back(conversation.substr(at + 9, conversation.find("\r\n", at) - at - 9));
  }
  return subjects;
}

// With every worker busy, mail piles up; once the receiver lets go, the
// longest waiting goes first. Ten workers run side by side, so a message
// may overtake, or fall behind, only messages in delivery with it.
TEST_F(RelayDelivery, QueuedMailGoesOutOldestFirst) {
  constexpr int kMessages = 40;
  constexpr int kWorkers = 10;
  // The sink serves one connection at a time: one kept open would take
  // every message while the other workers wait for its greeting.
  SinkScript script;
  script.closeAfterData = true;
  SmtpSink sink("127.0.0.8", script);
  sink.HoldDataReply();
  StartRelaying(sink);
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(
        Send("<sender@elsewhere.test>", {"<far@remote.test>"}, "Subject: " + std::to_string(i) + "\r\n\r\nx\r\n.\r\n"),
        "250 OK\r\n");
  }
  ASSERT_TRUE(sink.WaitForHeldData(20s));
  sink.Release();
  ASSERT_TRUE(sink.WaitForMessages(kMessages, 60s));

  const std::vector<std::string> arrived = SubjectsInArrivalOrder(sink);
  ASSERT_EQ(arrived.size(), static_cast<std::size_t>(kMessages));
  for (int position = 0; position < kMessages; ++position) {
    const int received = std::stoi(arrived[static_cast<std::size_t>(position)]);
    EXPECT_LT(std::abs(received - position), kWorkers)
        << "message " << received << " arrived as number " << position << ": " << ::testing::PrintToString(arrived);
  }
}

// An idle worker takes a message the moment it is queued. The wait allowed
// for each is well under the 2.5 s a worker used to pause between two
// messages, and far over what a delivery over loopback takes.
TEST_F(RelayDelivery, IdleWorkerTakesEachMessageAtOnce) {
  SmtpSink sink("127.0.0.9");
  StartRelaying(sink);
  std::vector<std::string> sent;
  for (int i = 0; i < 6; ++i) {
    sent.push_back(std::to_string(i));
    ASSERT_EQ(Send("<sender@elsewhere.test>", {"<far@remote.test>"}, "Subject: " + sent.back() + "\r\n\r\nx\r\n.\r\n"),
              "250 OK\r\n");
    ASSERT_TRUE(sink.WaitForMessages(sent.size(), 1500ms)) << "message " << i;
  }
  EXPECT_EQ(SubjectsInArrivalOrder(sink), sent);
}

// A deferred message sleeps until its retry time, and that alone wakes a
// worker for it: nothing else happens on the server meanwhile.
TEST_F(RelayDelivery, DueRetryWakesAWorker) {
  SinkScript script;
  auto refused = std::make_shared<std::atomic<bool>>(false);
  script.rcpt = [refused](const std::string&) {
    return std::string(refused->exchange(true) ? "250 2.1.5 Ok\r\n" : "451 4.3.0 try later\r\n");
  };
  SmtpSink sink("127.0.0.10", script);
  StartRelaying(sink);
  const std::string data = "Subject: later\r\n\r\nx\r\n.\r\n";
  ASSERT_EQ(Send("<sender@elsewhere.test>", {"<far@remote.test>"}, data), "250 OK\r\n");
  ASSERT_TRUE(server.WaitForLog("<far@remote.test> deferred (451 4.3.0 try later), next try at ", 20s));

  // The first retry comes 10 s after the pass.
  ASSERT_TRUE(sink.WaitForEnded(2, 30s));
  EXPECT_EQ(WithoutReceived(sink.Conversations()[1]),
            Conversation("mail from:<sender@elsewhere.test>", "rcpt to:<far@remote.test>", data));
  ASSERT_TRUE(Eventually([&] { return Spool().empty(); })) << ::testing::PrintToString(Spool());
  EXPECT_EQ(server.CountLog("<far@remote.test> delivered to "), 1);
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
  EXPECT_EQ(WithoutReceived(seen[1]),
            Conversation("mail from:<sender@elsewhere.test>", "rcpt to:<far@remote.test>", data));
  ASSERT_TRUE(Eventually([&] { return Spool().empty(); })) << ::testing::PrintToString(Spool());
}

}  // namespace

namespace {

class RelayTransactions : public RelayDelivery {
 protected:
  std::vector<std::string> Envelopes() const {
    std::vector<std::string> texts;
    for (const std::string& name : Files("mail")) {
      if (name.ends_with(".mhd")) texts.push_back(server.ReadFile("mail/" + name));
    }
    return texts;
  }
  static std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  const std::vector<std::string> five_ = {"<a@remote.test>", "<b@remote.test>", "<c@remote.test>",
                                          "<d@remote.test>", "<e@remote.test>"};
};

// Five recipients in one transaction, each reply judged alone: the envelope
// keeps exactly the 450 ones, the report names exactly the 550 one.
TEST_F(RelayTransactions, MixedRepliesInOneTransaction) {
  SinkScript script;
  script.rcpt = [](const std::string& line) -> std::string {
    if (line.find("<b@") != std::string::npos || line.find("<e@") != std::string::npos) return "450 4.2.0 busy\r\n";
    if (line.find("<c@") != std::string::npos) return "550 5.1.1 no such user\r\n";
    return "250 2.1.5 Ok\r\n";
  };
  SmtpSink sink("127.0.0.2", script);
  StartRelaying(sink);
  ASSERT_EQ(Send("<sender@elsewhere.test>", five_, "Subject: five\r\n\r\nhi\r\n.\r\n"), "250 OK\r\n");
  ASSERT_TRUE(server.WaitForLog("failure report sent to <sender@elsewhere.test>", 20s))
      << ::testing::PrintToString(server.Log());
  for (const char* kept : {"<a@remote.test>", "<d@remote.test>"}) {
    EXPECT_EQ(server.CountLog(std::string(kept) + " delivered to "), 1) << kept;
  }
  EXPECT_EQ(server.CountLog("<b@remote.test> deferred (450 4.2.0 busy)"), 1);
  EXPECT_EQ(server.CountLog("<e@remote.test> deferred (450 4.2.0 busy)"), 1);
  EXPECT_EQ(server.CountLog("<c@remote.test> given up (550 5.1.1 no such user)"), 1);
  // The message's envelope holds the two deferred ones only (the report's own
  // envelope names the sender).
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& e : Envelopes()) {
      if (e.find("rcpt to:<b@remote.test>") != std::string::npos) {
        return e.find("rcpt to:<e@remote.test>") != std::string::npos && Count(e, "rcpt to:") == 2;
      }
    }
    return false;
  })) << ::testing::PrintToString(Envelopes());
  // One conversation so far: one MAIL, five RCPT, one DATA for the message.
  const std::string first = sink.Conversations().front();
  EXPECT_EQ(Count(first.substr(0, first.find("mail from:<>")), "rcpt to:"), 5u) << first;
  // The report, which goes out through the same sink, names c alone.
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& c : sink.Conversations())
      if (c.find("Final-Recipient: rfc822; c@remote.test") != std::string::npos) return true;
    return false;
  }));
  for (const std::string& c : sink.Conversations()) {
    const std::size_t report = c.find("mail from:<>");
    if (report == std::string::npos) continue;
    for (const char* other : {"a@remote.test", "b@remote.test", "d@remote.test", "e@remote.test"}) {
      EXPECT_EQ(c.find(std::string("Final-Recipient: rfc822; ") + other, report), std::string::npos) << other;
    }
  }
}

// A 452 after three RCPT: the three go with the data, the other two in the
// next transaction on the same connection.
TEST_F(RelayTransactions, TooManyRecipientsGoInTheNextTransaction) {
  SinkScript script;
  script.maxRecipients = 3;
  SmtpSink sink("127.0.0.2", script);
  StartRelaying(sink);
  ASSERT_EQ(Send("<sender@elsewhere.test>", five_, "Subject: five\r\n\r\nhi\r\n.\r\n"), "250 OK\r\n");
  ASSERT_TRUE(Eventually([&] { return Spool().empty(); })) << ::testing::PrintToString(server.Log());
  for (const std::string& r : five_) EXPECT_EQ(server.CountLog(r + " delivered to "), 1) << r;
  ASSERT_TRUE(sink.WaitForEnded(1, 20s));
  const std::vector<std::string> seen = sink.Conversations();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(Count(seen[0], "HELO "), 1u);
  EXPECT_EQ(Count(seen[0], "mail from:"), 2u);
  EXPECT_EQ(Count(seen[0], "rcpt to:<d@remote.test>"), 2u) << "refused with 452, then sent again";
  EXPECT_EQ(Count(seen[0], "DATA\r\n"), 2u);
  EXPECT_EQ(Count(seen[0], "RSET"), 0u) << "a completed transaction needs no RSET";
}

// Two messages to one exchanger, one after the other: one connection.
TEST_F(RelayTransactions, SecondMessageUsesTheOpenConnection) {
  SmtpSink sink;
  StartRelaying(sink);
  ASSERT_EQ(Send("<sender@elsewhere.test>", {"<one@remote.test>"}, "Subject: 1\r\n\r\nhi\r\n.\r\n"), "250 OK\r\n");
  ASSERT_TRUE(server.WaitForLog("<one@remote.test> delivered to ", 20s));
  ASSERT_EQ(Send("<sender@elsewhere.test>", {"<two@remote.test>"}, "Subject: 2\r\n\r\nhi\r\n.\r\n"), "250 OK\r\n");
  ASSERT_TRUE(server.WaitForLog("<two@remote.test> delivered to ", 20s));
  ASSERT_TRUE(sink.WaitForEnded(1, 20s)) << "closed once idle";
  const std::vector<std::string> seen = sink.Conversations();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(Count(seen[0], "HELO "), 1u);
  EXPECT_EQ(Count(seen[0], "mail from:"), 2u);
  EXPECT_TRUE(seen[0].ends_with("QUIT\r\n"));
}

}  // namespace
