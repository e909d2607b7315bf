// IPv6 with the real binary over loopback: the listeners take clients on
// ::1 beside IPv4 ones (one dual-stack socket per port) unless ListenIpv6
// is off, the log names each client's address, the relay networks read
// IPv6 CIDR, the login slowdown holds for ::1, and the relay delivers to
// a receiver on ::1. Skipped on a machine without an IPv6 loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipv6_loopback.h"
#include "mail_fixture.h"
#include "smtp_sink.h"

using namespace e2e;

namespace {

constexpr char kPop3Greeting[] = "+OK POP3 on Larkpost [1.0.0.1] . \r\n";

class Ipv6 : public MailServerTest {
 protected:
  void SetUp() override {
    if (!testing_support::HasIpv6Loopback()) GTEST_SKIP() << testing_support::kNoIpv6Loopback;
  }

  // A client of the port from the address, and the log line its accept wrote.
  std::string AcceptLine(int port, const std::string& from, const char* kind, Client& c) {
    EXPECT_TRUE(c.Connect(port, from)) << from;
    return "IP " + from + " on port " + std::to_string(c.LocalPort()) + " (" + kind + ")";
  }
};

TEST_F(Ipv6, ListenersTakeIpv6AndIpv4ClientsOnOnePort) {
  StartServer();
  struct Case {
    const char* from;
    int port;
    const char* kind;
    const char* greeting;
  } cases[] = {
      {"::1", server.smtpPort, "Smtp", "220 SMTP on Larkpost [1.0.0.1] .\r\n"},
      {"127.0.0.1", server.smtpPort, "Smtp", "220 SMTP on Larkpost [1.0.0.1] .\r\n"},
      {"::1", server.pop3Port, "Pop3", kPop3Greeting},
      {"127.0.0.3", server.pop3Port, "Pop3", kPop3Greeting},  // plain dotted form, no ::ffff:
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " on " + c.kind);
    Client client;
    const std::string line = AcceptLine(c.port, c.from, c.kind, client);
    EXPECT_EQ(client.ReadLine(), c.greeting);
    EXPECT_TRUE(server.WaitForLog(line)) << ::testing::PrintToString(server.Log());
  }
  EXPECT_EQ(server.CountLog("::ffff:"), 0) << "IPv4 clients keep their dotted form";

  // A whole message from ::1 to a local account.
  ASSERT_EQ(SendMessage({"bob@example.org"}, "Subject: six\r\n\r\nover IPv6\r\n", "::1"), "250 OK\r\n");
  ASSERT_TRUE(WaitForRouted());
  EXPECT_EQ(Files("mail/bob").size(), 1u);
}

TEST_F(Ipv6, ListenIpv6FalseTakesIpv4Only) {
  StartServer({"ListenIpv6=FALSE"});
  Client v6;
  EXPECT_FALSE(v6.Connect(server.smtpPort, "::1", 1s)) << "no listener on [::]";
  EXPECT_FALSE(v6.Connect(server.pop3Port, "::1", 1s));
  Client v4 = OpenSmtp("127.0.0.1");
  EXPECT_EQ(Say(v4, "HELO test\r\n"), "250 HELO\r\n") << ::testing::PrintToString(server.Log());
}

// Who may relay, by RelayNetworks (SMTPRelayCheckHost off).
struct RelayCase {
  const char* label;
  const char* setting;
  const char* from;
  const char* reply;
};

class Ipv6RelayNetworks : public Ipv6, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(Ipv6RelayNetworks, DecideWhoMayRelay) {
  const RelayCase& c = GetParam();
  StartServer({std::string("RelayNetworks=") + c.setting});
  Client client = OpenSmtp(c.from);
  EXPECT_EQ(Say(client, "HELO test\r\n"), "250 HELO\r\n");
  EXPECT_EQ(Say(client, "MAIL FROM:<sender@elsewhere.test>\r\n"), "250 OK\r\n");
  EXPECT_EQ(Say(client, "RCPT TO:<far@remote.test>\r\n"), c.reply);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ipv6RelayNetworks,
    ::testing::Values(RelayCase{"DefaultTrustsLoopback", "", "::1", "250 OK\r\n"},
                      RelayCase{"OneAddress", "::1/128", "::1", "250 OK\r\n"},
                      RelayCase{"OtherNetworks", "2001:db8::/32, 127.0.0.0/8", "::1", "550 Relaying denied\r\n"},
                      // An IPv6 network holds no IPv4 client.
                      RelayCase{"FamiliesApart", "::/0", "127.0.0.1", "550 Relaying denied\r\n"},
                      RelayCase{"MixedList", "::1, 127.0.0.2", "127.0.0.2", "250 OK\r\n"}),
    [](const ::testing::TestParamInfo<RelayCase>& info) { return std::string(info.param.label); });

TEST_F(Ipv6, LoginSlowdownCountsForIpv6Clients) {
  StartServer();
  Client burst;
  ASSERT_TRUE(burst.Connect(server.pop3Port, "::1"));
  EXPECT_EQ(burst.ReadLine(), kPop3Greeting);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Say(burst, "USER bob\r\n"), "+OK user accepted\r\n");
    EXPECT_EQ(Say(burst, "PASS guess" + std::to_string(i) + "\r\n"), "-ERR wrong password for this user\r\n");
  }
  ASSERT_TRUE(server.WaitForLog("Logins from ::1 slowed: 5 failed logins")) << ::testing::PrintToString(server.Log());
  EXPECT_EQ(Say(burst, "USER bob\r\n"), "+OK user accepted\r\n");
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Say(burst, "PASS guess5\r\n"), "-ERR wrong password for this user\r\n");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 900ms) << "the sixth answer waits";
}

TEST_F(Ipv6, RelayDeliversToAReceiverOnIpv6Loopback) {
  SmtpSink sink("::1");
  StartServer({"HeloName=relay.example.org", "RelayHost=" + sink.HostPort()});
  ASSERT_EQ(SendMessage({"far@remote.test"}, "Subject: out\r\n\r\nto ::1\r\n"), "250 OK\r\n");
  ASSERT_TRUE(sink.WaitForEnded(1, 20s));
  const std::vector<std::string> conversations = sink.Conversations();
  ASSERT_EQ(conversations.size(), 1u);
  EXPECT_NE(conversations[0].find("rcpt to:<far@remote.test>\r\n"), std::string::npos) << conversations[0];
  EXPECT_TRUE(server.WaitForLog("<far@remote.test> delivered to [::1] [::1]: ", 20s))
      << ::testing::PrintToString(server.Log());
}

}  // namespace
