// Where received mail goes: mailboxes, aliases, mail/unknown/, the relay
// spool; the relay checks; and what a restart finds in the spool.
#include <gtest/gtest.h>

#include <set>

#include <csignal>
#include <thread>

#include "mail_fixture.h"

using namespace e2e;

namespace {

// Runs the real server, hands it mail over SMTP or plants files in its spool, and judges the
// outcome by the folders under mail/, the envelope files and the log. Settings and account files
// go in before the start, except where a reload is the point. The reply to the data comes before
// routing, which is why tests wait for a log line or poll before they read folders. Mail for a
// known local name ends as a file in that mailbox's folder, while remote recipients stay in the
// spool as an .mhd envelope beside an .in data file. The class adds a spool listing that a relay
// pass under way cannot disturb.
class Routing : public MailServerTest {
 protected:
  // The spool's files without the scratch envelope of a relay pass under
  // way: the relay takes a message up the moment it is queued, and the
  // quiet smart host keeps that pass waiting.
  std::vector<std::string> SpoolFiles() const {
    std::vector<std::string> files = Files("mail");
    std::erase_if(files, [](const std::string& name) { return name.ends_with(".tmp"); });
    return files;
  }
};

const std::string kBody = "Subject: r\r\n\r\nbody\r\n";
// What kBody looks like on disk: each LF is written as CR LF, so a line's \r\n becomes \r\r\n, and
// the closing "." line is kept as part of the data.
const std::string kStored = "Subject: r\r\r\n\r\r\nbody\r\r\n.\r\r\n";

}  // namespace

TEST_F(Routing, RecipientsOfAllKinds) {
  // The alias name matches in either case and both of its lines apply, so one recipient info
  // yields two targets, bob and newbox. The line "ab" has no target and must not spoil the rest.
  server.WriteFile("forward.ctl", "info bob\r\r\nINFO newbox\r\r\nab\r\nsales ../escape\r\r\n");
  StartServer();
  // One message, six fates: BOB goes to mail/bob despite its case, info to bob and newbox, nobody
  // to mail/unknown/, far to the relay; "../bob" and the address without a name are rejected by
  // routing.
  EXPECT_EQ(SendMessage({"BOB@Example.Org", "info@example.org", "nobody@example.org", "far@remote.test",
                         "../bob@example.org", "@example.org"},
                        kBody),
            "250 OK\r\n");
  ASSERT_TRUE(server.WaitForLog("Returned from data command..."));

  ASSERT_EQ(Files("mail/bob").size(), 1u) << "bob directly and through the alias: one file name";
  // A message keeps one file name in every folder it reaches, so the name found in bob's folder
  // also finds the copies in newbox and unknown.
  std::string name = Files("mail/bob")[0];
  EXPECT_EQ(WithoutReceived(server.ReadFile("mail/bob/" + name)), kStored);
  EXPECT_EQ(WithoutReceived(server.ReadFile("mail/newbox/" + name)), kStored) << "alias target folder created";
  EXPECT_EQ(WithoutReceived(server.ReadFile("mail/unknown/" + name)), kStored);
  EXPECT_FALSE(server.Exists("escape")) << "an unsafe alias target never reaches a path";

  EXPECT_TRUE(server.HasLog("Mail send to: RCPT TO:<BOB@Example.Org>"));
  EXPECT_TRUE(server.HasLog("Mail forward: info->bob"));
  EXPECT_TRUE(server.HasLog("Mail forward: INFO->newbox"));
  EXPECT_TRUE(
      server.HasLog("Could not send mail (read error): RCPT TO:<nobody@example.org> (mail\\unknown\\" + name + ")"));
  EXPECT_TRUE(server.HasLog("Could not send RCPT TO:<nobody@example.org>"));
  EXPECT_TRUE(server.HasLog("Could not send RCPT TO:<../bob@example.org>"));
  EXPECT_TRUE(server.HasLog("邮件地址不合法, 被删除."));

  // Only the remote recipient stays in the spool, with pass count 2.
  std::string base = name.substr(0, name.size() - 3);
  // Cutting the three characters of ".in" leaves the base name that the envelope and the data file
  // in the spool share.
  std::string header = server.ReadFile("mail/" + base + ".mhd");
  // The envelope's first line is the pass count. Comparing "2\r\r" and not just "2" rules out a
  // longer number such as 20.
  EXPECT_EQ(header.substr(0, 3), "2\r\r");
  EXPECT_NE(header.find("RCPT TO:<far@remote.test>\r\r\n"), std::string::npos);
  EXPECT_EQ(header.find("example.org"), std::string::npos);
  EXPECT_EQ(WithoutReceived(server.ReadFile("mail/" + base + ".in")), kStored);
}

// The first two bad lines have no readable address in brackets and are logged as a wrong format;
// "<bob@>" is readable but has no host and gets the other message. Hence the counts 2 and 1 below.
TEST_F(Routing, MalformedRecipientLinesGoToUnknownAndOthersStillArrive) {
  StartServer();
  Client c = OpenSmtp();
  Say(c, "MAIL FROM:<a@b.test>\r\n");
  Say(c, "RCPT TO:carol@example.org\r\n");  // no angle brackets
  Say(c, "RCPT TO:<x>@example.org\r\n");    // "@" outside the brackets
  Say(c, "RCPT TO:<bob@>\r\n");             // empty host
  Say(c, "RCPT TO:<alice@example.org>\r\n");
  Say(c, "DATA\r\n");
  c.Send(kBody + ".\r\n");
  EXPECT_EQ(c.ReadLine(), "250 OK\r\n");
  ASSERT_TRUE(server.WaitForLog("Returned from data command..."));
  ASSERT_EQ(Files("mail/alice").size(), 1u);
  std::string name = Files("mail/alice")[0];
  // The file name belongs to the message and not to the recipient, so the name seen in alice's
  // folder is the one to look for here.
  EXPECT_TRUE(server.Exists("mail/unknown/" + name));
  EXPECT_EQ(server.CountLog("wrong reciepment format:"), 2);
  EXPECT_EQ(server.CountLog("邮件地址不合法, 被删除."), 1);
  EXPECT_TRUE(Files("mail").empty()) << "no remote recipient: the spool is empty";
}

// A trusted client may hand in lines routing cannot read: they are taken
// and end in mail/unknown/. A host past a closed address is the one routing
// relays to (and the one the relay check refuses to others).
TEST_F(Routing, TrustedClientsKeepUnreadableLines) {
  StartServer();
  Client c = OpenSmtp("127.0.0.1");
  Say(c, "MAIL FROM:<a@b.test>\r\n");
  for (const char* line :
       {"RCPT TO:<far@remote.test\r\n", "RCPT TO:far@remote.test\r\n", "RCPT TO:<far>@remote.test\r\n",
        "RCPT TO:<far@remote.test> ORCPT=rfc822;x@y\r\n", "RCPT TO:<bob@example.org>@remote.test>\r\n"}) {
    EXPECT_EQ(Say(c, line), "250 OK\r\n") << line;
  }
  Say(c, "DATA\r\n");
  c.Send(kBody + ".\r\n");
  EXPECT_EQ(c.ReadLine(), "250 OK\r\n");
  ASSERT_TRUE(server.WaitForLog("Returned from data command..."));
  // Four of the five lines are unreadable; the fifth is read with remote.test as its host. The
  // four share one message, so mail/unknown/ holds a single file.
  EXPECT_EQ(server.CountLog("wrong reciepment format:"), 4);
  EXPECT_EQ(Files("mail/unknown").size(), 1u);
  EXPECT_TRUE(Files("mail/bob").empty());
  std::vector<std::string> spool = SpoolFiles();
  ASSERT_EQ(spool.size(), 2u);
  // The names come sorted and ".in" sorts before ".mhd", so the second entry is the envelope.
  std::string header = server.ReadFile("mail/" + spool[1]);
  EXPECT_EQ(header.substr(0, 3), "2\r\r");
  // Matching through to the end shows that the relayed recipient is the only one left after MAIL
  // FROM, with the four unreadable lines gone.
  EXPECT_TRUE(header.ends_with("\r\r\nMAIL FROM:<a@b.test>\r\r\nRCPT TO:<bob@example.org>@remote.test>\r\r\n"))
      << header;
}

TEST_F(Routing, CopyAllFolderOnlyWithExactTrue) {
  server.WriteFile("popusers.ini", "");
  StartServer({"AlltoOneForward=TRUE", "AllMailsTo=carol"});
  SendMessage({"far@remote.test"}, kBody);
  ASSERT_TRUE(server.WaitForLog("Returned from data command..."));
  EXPECT_EQ(Files("mail/carol").size(), 1u) << "a copy even when every recipient is remote";
  ASSERT_EQ(server.Stop(), 0);

  server.SeedSettings({"AlltoOneForward=true", "AllMailsTo=carol"});
  ASSERT_TRUE(server.Start());
  SendMessage({"bob@example.org"}, kBody);
  // Only the second run can write this line, since the first run's message had no recipient bob.
  ASSERT_TRUE(server.WaitForLog("Mail send to: RCPT TO:<bob@example.org>"));
  // The one file is the copy from the first run; a copy made in this run would bring the count to
  // 2.
  EXPECT_EQ(Files("mail/carol").size(), 1u) << "lower-case true is off";
}

TEST_F(Routing, RelayOnlyForTrustedClientsByDefault) {
  StartServer({"RelayNetworks=127.0.0.1/32"});
  Client outsider = OpenSmtp("127.0.0.5");
  Say(outsider, "MAIL FROM:<a@b.test>\r\n");
  EXPECT_EQ(Say(outsider, "RCPT TO:<far@remote.test>\r\n"), "550 Relaying denied\r\n");
  EXPECT_EQ(Say(outsider, "RCPT TO:<bob@example.org>\r\n"), "250 OK\r\n") << "local mail is taken from anyone";
  std::vector<std::string> spool = Files("mail");
  // No DATA was sent, so the envelope is the only spool file. The refused recipient must not have
  // been written to it.
  ASSERT_EQ(spool.size(), 1u);
  EXPECT_EQ(server.ReadFile("mail/" + spool[0]).find("remote.test"), std::string::npos);

  Client insider = OpenSmtp("127.0.0.1");
  Say(insider, "MAIL FROM:<a@b.test>\r\n");
  EXPECT_EQ(Say(insider, "RCPT TO:<far@remote.test>\r\n"), "250 OK\r\n");
}

TEST_F(Routing, HostCheckRefusesHostsNotServedForEveryClient) {
  StartServer({"SMTPRelayCheckHost=TRUE"});
  Client c = OpenSmtp("127.0.0.1");
  Say(c, "MAIL FROM:<a@b.test>\r\n");
  // The host is compared without regard to case.
  EXPECT_EQ(Say(c, "RCPT TO:<bob@MAIL.example.org>\r\n"), "250 OK\r\n");
  std::string refused = Say(c, "RCPT TO:<far@remote.test>\r\n");
  EXPECT_EQ(refused.substr(0, 1), "5") << refused;
  EXPECT_EQ(Say(c, "RCPT TO:no-at-sign\r\n").substr(0, 1), "5");
}

TEST_F(Routing, HostCheckOffAcceptsEveryRecipientFromTrustedClients) {
  StartServer({"SMTPRelayCheckHost=true"});  // not exactly TRUE: off
  Client c = OpenSmtp("127.0.0.1");
  Say(c, "MAIL FROM:<a@b.test>\r\n");
  EXPECT_EQ(Say(c, "RCPT TO:<far@remote.test>\r\n"), "250 OK\r\n");
}

// What a restart finds: the relay's messages stay; a message accepted but
// never routed is routed; one never accepted is removed.
TEST_F(Routing, RestartRecoversTheSpool) {
  server.WriteFile("mail/20260101000000001_0001.mhd",
                   "2\r\r\n20260101000000\r\r\nMAIL FROM:<a@b.test>\r\r\nRCPT TO:<far@remote.test>\r\r\n");
  server.WriteFile("mail/20260101000000001_0001.in", kStored);
  server.WriteFile("mail/20260101000000002_0001.mhd",
                   "1\r\r\n20260101000000\r\r\nMAIL FROM:<a@b.test>\r\r\nRCPT TO:<bob@example.org>\r\r\n"
                   "RCPT TO:<far@remote.test>\r\r\n");
  server.WriteFile("mail/20260101000000002_0001.in", kStored);
  server.WriteFile("mail/20260101000000003_0001.mhd",
                   "1\r\r\n20260101000000\r\r\nMAIL FROM:<a@b.test>\r\r\nRCPT TO:<bob@example.org>\r\r\n");
  server.WriteFile("mail/20260101000000003_0001.in", "Subject: cut\r\r\nhalf");
  StartServer();
  // Routing at startup finishes once its copies are durable.
  ASSERT_TRUE(Eventually([&] {
    return !server.Exists("mail/20260101000000003_0001.mhd") &&
           server.ReadFile("mail/20260101000000002_0001.mhd").starts_with("2");
  }));

  EXPECT_TRUE(server.HasLog("Routing message left by an earlier run: 20260101000000002_0001"));
  EXPECT_TRUE(server.HasLog("Removing unfinished message from the spool: 20260101000000003_0001"));
  EXPECT_EQ(server.ReadFile("mail/bob/20260101000000002_0001.in"), kStored);
  // The cut message was for bob too, so a single file shows that it was not delivered.
  EXPECT_EQ(Files("mail/bob").size(), 1u);
  EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{"20260101000000001_0001.in", "20260101000000001_0001.mhd",
                                                    "20260101000000002_0001.in", "20260101000000002_0001.mhd"}));
  EXPECT_EQ(server.ReadFile("mail/20260101000000002_0001.mhd").substr(0, 3), "2\r\r");
}

TEST_F(Routing, KillDuringTheDataPhaseLosesNothingThatWasAccepted) {
  StartServer();
  EXPECT_EQ(SendMessage({"carol@example.org"}, kBody), "250 OK\r\n");
  Client c = OpenSmtp();
  Say(c, "MAIL FROM:<a@b.test>\r\n");
  Say(c, "RCPT TO:<carol@example.org>\r\n");
  Say(c, "DATA\r\n");
  c.Send("never finished\r\n");
  // Without this wait the kill could come before the server had entered the data phase.
  ASSERT_TRUE(server.WaitForLog("Received [0]DATA"));
  server.Kill();

  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(Eventually([&] { return Files("mail").empty(); })) << "the unfinished one is gone";
  // Both messages were for carol, so a count of 1 covers the loss of the first as well as delivery
  // of the second.
  EXPECT_EQ(Files("mail/carol").size(), 1u) << "the accepted message, once";
  EXPECT_TRUE(server.HasLog("Removing unfinished message from the spool: "));
}

// "250 OK" is sent once the message is durable; routing and the removal
// of the spool files follow. A kill at any point after the reply leaves
// each message exactly once in the mailbox and once in the relay's queue
// after the next start.
TEST_F(Routing, KillRightAfterTheReplyLosesNothing) {
  const int kRounds = 6;
  StartServer();
  for (int i = 0; i < kRounds; ++i) {
    Client c = OpenSmtp("127.0.0.1");
    Say(c, "MAIL FROM:<a@b.test>\r\n");
    Say(c, "RCPT TO:<bob@example.org>\r\n");
    Say(c, "RCPT TO:<far@remote.test>\r\n");
    Say(c, "DATA\r\n");
    c.Send("Subject: " + std::to_string(i) + "\r\n\r\nbody\r\n.\r\n");
    ASSERT_EQ(c.ReadLine(), "250 OK\r\n");
    // There is deliberately no wait before the kill: it has to land while routing may still be
    // under way, or the restart would have nothing to recover.
    server.Kill();
    ASSERT_TRUE(server.Start());
  }
  std::set<std::string> subjects;
  ASSERT_TRUE(Eventually([&] { return Files("mail/bob").size() >= kRounds; }));
  for (const std::string& name : Files("mail/bob")) {
    std::string text = WithoutReceived(server.ReadFile("mail/bob/" + name));
    // Takes the text up to the first CR, such as "Subject: 3", which is different in each round.
    // Six distinct subjects mean none was lost, and six files mean none was stored twice.
    subjects.insert(text.substr(0, text.find('\r')));
    ASSERT_TRUE(text.ends_with("body\r\r\n.\r\r\n")) << "whole: " << name;
  }
  EXPECT_EQ(subjects.size(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(Files("mail/bob").size(), static_cast<std::size_t>(kRounds)) << "each once";
  ASSERT_TRUE(Eventually([&] {
    std::vector<std::string> spool = SpoolFiles();
    if (spool.size() != 2 * kRounds) return false;
    for (const std::string& name : spool) {
      // A count of 1 means not yet routed, so polling goes on. The CR in the comparison keeps a
      // count such as 10 from matching, and higher counts are fine because relay passes raise
      // them.
      if (name.ends_with(".mhd") && server.ReadFile("mail/" + name).starts_with("1\r")) return false;
    }
    return true;
  })) << "each message's envelope and data, routed, for the relay";
  EXPECT_TRUE(Files("mail/unknown").empty());
}

TEST_F(Routing, SighupReloadsTheAccountFiles) {
  StartServer();
  server.WriteFile("popusers.ini", UserLine("bob") + UserLine("dave"), 0600);
  ::kill(server.Pid(), SIGHUP);
  // The reload creates the new account's mailbox folder.
  for (int i = 0; i < 250 && !server.Exists("mail/dave"); ++i) std::this_thread::sleep_for(20ms);
  // The loop above gives up after 250 tries of 20 ms, about five seconds, and this check then
  // decides.
  ASSERT_TRUE(server.Exists("mail/dave"));
  SendMessage({"dave@example.org"}, kBody);
  EXPECT_EQ(Files("mail/dave").size(), 1u);
  // SIGHUP ends a process that does not handle it, so the server still running is part of the
  // result.
  EXPECT_TRUE(server.Running());
}
