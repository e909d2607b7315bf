// A peer that may not relay, over loopback: whatever it sends, no envelope
// line it leaves names a host this server does not serve, and nothing it
// sends reaches mail/unknown/. Once from an address outside RelayNetworks,
// once with the host check on (which refuses such hosts for every client).
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>

#include "mail_fixture.h"

using namespace e2e;

namespace {

struct Peer {
  const char* label;
  std::vector<std::string> settings;
  const char* address;
  const char* refusal;
};

const Peer kPeers[] = {
    {"Untrusted", {"RelayNetworks=192.0.2.0/24"}, "127.0.0.5", "550 Relaying denied\r\n"},
    {"HostCheck", {"SMTPRelayCheckHost=TRUE"}, "127.0.0.1", "550 Recipient host not served here\r\n"},
};

void PrintTo(const Peer& peer, std::ostream* os) { *os << peer.label; }

const char kEnterData[] = "354 Enter your data, end with <crlf>.<crlf>\r\n";

// An envelope's lines as routing reads them: the stored CR LF is LF again.
std::vector<std::string> EnvelopeLines(const std::string& stored) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored.compare(i, 2, "\r\n") == 0) continue;  // the CR of a stored line end
    line += stored[i];
    if (stored[i] == '\n') lines.push_back(std::exchange(line, ""));
  }
  return lines;
}

class SmtpRelayClosed : public MailServerTest, public ::testing::WithParamInterface<Peer> {
 protected:
  void SetUp() override { StartServer(GetParam().settings); }
  Client Open() { return OpenSmtp(GetParam().address); }
  const char* Refusal() const { return GetParam().refusal; }

  struct Step {
    std::string send, reply;
  };
  static void Converse(Client& c, const std::vector<Step>& steps) {
    for (const Step& s : steps) EXPECT_EQ(Say(c, s.send), s.reply) << s.send;
  }

  // Every envelope still in the spool holds only these recipient lines;
  // none was handed to the relay; nothing was unroutable.
  void ExpectOnlyRecipients(const std::set<std::string>& allowed, const std::string& trace) {
    for (const std::string& name : Files("mail")) {
      if (!name.ends_with(".mhd")) continue;
      std::vector<std::string> lines = EnvelopeLines(server.ReadFile("mail/" + name));
      ASSERT_GE(lines.size(), 3u) << name << trace;
      EXPECT_EQ(lines[0], "1\r\n") << "queued for the relay: " << name << trace;
      for (std::size_t i = 3; i < lines.size(); ++i) {
        EXPECT_TRUE(allowed.count(lines[i])) << name << " holds " << lines[i] << trace;
      }
    }
    EXPECT_TRUE(Files("mail/unknown").empty()) << trace;
    EXPECT_FALSE(server.HasLog("wrong reciepment format")) << trace;
  }
};

INSTANTIATE_TEST_SUITE_P(Peers, SmtpRelayClosed, ::testing::ValuesIn(kPeers),
                         [](const ::testing::TestParamInfo<Peer>& info) { return std::string(info.param.label); });

}  // namespace

// Routing takes every envelope line after the sender as a recipient, so a
// second MAIL FROM must not reach the open envelope.
TEST_P(SmtpRelayClosed, SecondMailFromInsideATransactionIsRefused) {
  const std::string kBadSequence = "503 Bad sequence of commands\r\n";
  Client c = Open();
  Converse(c, {{"HELO x\r\n", "250 HELO\r\n"},
               {"MAIL FROM:<a@example.org>\r\n", "250 OK\r\n"},
               {"RCPT TO:<bob@example.org>\r\n", "250 OK\r\n"},
               {"MAIL FROM:<far@remote.test>\r\n", kBadSequence},
               {"mail from:<far@remote.test>\n", kBadSequence}});
  std::vector<std::string> spool = Files("mail");
  ASSERT_EQ(spool.size(), 1u);
  EXPECT_EQ(EnvelopeLines(server.ReadFile("mail/" + spool[0])),
            (std::vector<std::string>{"1\r\n", spool[0].substr(0, 14) + "\r\n", "MAIL FROM:<a@example.org>\r\n",
                                      "RCPT TO:<bob@example.org>\r\n"}));

  // The end of the data, and RSET, close the transaction; a refused
  // MAIL FROM never opens one.
  Converse(c, {{"DATA\r\n", kEnterData},
               {"Subject: x\r\n\r\nhi\r\n.\r\n", "250 OK\r\n"},
               {"MAIL FROM:<a@example.org>\r\n", "250 OK\r\n"},
               {"MAIL FROM:<a@example.org>\r\n", kBadSequence},
               {"RSET\r\n", "220 OK\r\n"},
               {"MAIL FROM:<a@example.org>\r\nMAIL FROM:<far@remote.test>\r\n", Refusal()},
               {"MAIL FROM:<a@example.org>\r\n", "250 OK\r\n"},
               {"QUIT\r\n", "221 Closing connection\r\n"}});
  ASSERT_TRUE(server.WaitForLog("Connection closed for "));
  ASSERT_TRUE(WaitForRouted());

  EXPECT_EQ(Files("mail/bob").size(), 1u);
  ExpectOnlyRecipients({}, "");
}

// Lines whose host routing cannot read would go to mail/unknown/; lines
// whose host is not served would go to the relay.
TEST_P(SmtpRelayClosed, RecipientsNotReadAsServedAreRefused) {
  const char* kForms[] = {
      "RCPT TO:<far@remote.test>\r\n",
      "RCPT TO:<far@remote.test>\n",
      "RCPT TO:<far@remote.test\r\n",
      "RCPT TO:far@remote.test\r\n",
      "RCPT TO:<far>@remote.test\r\n",
      "RCPT TO:<far@remote.test> ORCPT=rfc822;x@y\r\n",
      "RCPT TO:<bob@example.org>@remote.test>\r\n",
      "RCPT TO:<bob@>\r\n",
      "RCPT TO:<bob@example.org>\r\nRCPT TO:far@remote.test\r\n",
      "RCPT TO:<bob@example.org>\r\n\r\n",
      "RCPT TO:<bob@example.org>\r\nDATA\r\n",
  };
  Client c = Open();
  EXPECT_EQ(Say(c, "MAIL FROM:<a@b.test>\r\n"), "250 OK\r\n");
  for (const char* form : kForms) EXPECT_EQ(Say(c, form), Refusal()) << form;
  EXPECT_EQ(Say(c, "RCPT TO:<bob@example.org>\r\n"), "250 OK\r\n");
  EXPECT_EQ(Say(c, "RCPT TO:<carol@MAIL.example.org>\n"), "250 OK\r\n");
  ExpectOnlyRecipients({"RCPT TO:<bob@example.org>\r\n", "RCPT TO:<carol@MAIL.example.org>\n"}, "");
  Converse(c, {{"DATA\r\n", kEnterData}, {"Subject: x\r\n\r\nhi\r\n.\r\n", "250 OK\r\n"}, {"NOOP\r\n", "220 OK\r\n"}});
  ASSERT_TRUE(WaitForRouted());
  EXPECT_EQ(Files("mail/bob").size(), 1u);
  EXPECT_EQ(Files("mail/carol").size(), 1u);
  EXPECT_TRUE(Files("mail").empty()) << "nothing for the relay";
  ExpectOnlyRecipients({}, "");
}

// Random conversations drawn from tricky lines, several lines to a write
// at times. Afterwards every envelope left holds only lines routing
// delivers to a local mailbox, and nothing went to the relay or unknown.
TEST_P(SmtpRelayClosed, RandomConversationsNeverRelay) {
  struct Line {
    std::string text;
    bool local;      // routing delivers it to a mailbox of ours
    int weight = 1;  // the lines of a message that goes through come often
  };
  const Line kLines[] = {
      {"HELO x\r\n", false},
      {"NOOP\n", false},
      {"RSET\r\n", false},
      {"DATA\r\n", false, 4},
      {"VRFY bob\r\n", false},
      {"MAIL FROM:<bob@example.org>\r\n", true, 4},
      {"MAIL FROM:<far@remote.test>\r\n", false, 2},
      {"mail from:<far@remote.test>\n", false},
      {"RCPT TO:<bob@example.org>\r\n", true, 3},
      {"rcpt to:<alice@mail.example.org>\n", true, 2},
      {"RCPT TO:<far@remote.test\r<carol@example.org>\r\n", true},
      {"RCPT TO:<far@remote.test>\r\n", false},
      {"RCPT TO:<far@remote.test>\n", false},
      {"RCPT TO:<far@remote.test\r\n", false},
      {"RCPT TO:far@remote.test\r\n", false},
      {"RCPT TO:<far>@remote.test\r\n", false},
      {"RCPT TO:<far@remote.test> ORCPT=rfc822;x@y\r\n", false},
      {"RCPT TO:<bob@example.org>@remote.test>\r\n", false},
      {"RCPT TO:<bob@example.org\r\n", false},
      {"\r\n", false},
  };
  std::vector<const Line*> draw;
  std::set<std::string> local;
  for (const Line& l : kLines) {
    draw.insert(draw.end(), static_cast<std::size_t>(l.weight), &l);
    if (l.local) local.insert(l.text);
  }
  std::mt19937 random(20240517);
  int accepted = 0;
  for (int conversation = 0; conversation < 40; ++conversation) {
    Client c = Open();
    std::string trace = "\nconversation " + std::to_string(conversation) + ":";
    for (int step = 0; step < 14; ++step) {
      std::string write;
      for (unsigned n = random() % 4 == 0 ? 2 + random() % 2 : 1; n > 0; --n) {
        write += draw[random() % draw.size()]->text;
      }
      std::string reply = Say(c, write);
      trace += "\n  " + ::testing::PrintToString(write) + " -> " + ::testing::PrintToString(reply);
      ASSERT_FALSE(reply.empty()) << trace;
      if (reply != kEnterData) continue;
      c.Send("Subject: p\r\n\r\nbare\nlf\r\n.\r\n");
      reply = c.ReadLine();
      trace += " then " + ::testing::PrintToString(reply);
      if (reply == "502 Server Error\r\n") break;  // no file for the data: it is dropped unanswered
      ASSERT_EQ(reply, "250 OK\r\n") << trace;
      ++accepted;
    }
    ASSERT_TRUE(WaitForRouted(accepted)) << trace;
    ExpectOnlyRecipients(local, trace);
    if (HasFailure()) return;
  }
}
