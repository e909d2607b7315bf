// Mail exchangers found through a real resolver. dnsmasq on a loopback
// address of this test's own answers for made-up domains and forwards
// nothing; the server runs in a private mount namespace whose resolv.conf
// names it, so no lookup leaves the machine. Needs root (port 25, the
// namespace) and Debian's dnsmasq-base; skipped otherwise.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <random>
#include <thread>

#include "ipv6_loopback.h"
#include "mail_fixture.h"
#include "smtp_sink.h"

using namespace e2e;

namespace {

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

// True once something holds UDP port 53 of the address.
bool Port53Taken(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

class RelayMx : public MailServerTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: sinks on port 25 and a private mount namespace";
    if (::access(kDnsmasq, X_OK) != 0) GTEST_SKIP() << "needs dnsmasq (Debian's dnsmasq-base)";
    // A loopback network of this run's own, so runs side by side never meet.
    std::mt19937 random(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(::time(nullptr)));
    net = "127." + std::to_string(100 + random() % 150) + "." + std::to_string(random() % 250 + 1) + ".";
  }
  void TearDown() override {
    if (dns > 0) {
      ::kill(dns, SIGTERM);
      ::waitpid(dns, nullptr, 0);
    }
  }

  // Serves MX and A records for the given dnsmasq options; every other name
  // is answered NXDOMAIN at once.
  void StartResolver(const std::vector<std::string>& records) {
    std::vector<std::string> args = {kDnsmasq, "--keep-in-foreground", "--no-resolv", "--no-hosts", "--no-poll",
                                     "--conf-file=/dev/null", "--bind-interfaces", "--listen-address=" + net + "53",
                                     "--port=53", "--user=root", "--local=/#/",
                                     // Its own pid file: the default one is shared with every other run.
                                     "--pid-file=" + server.Path("dnsmasq.pid")};
    args.insert(args.end(), records.begin(), records.end());
    std::string log = server.Path("dnsmasq.txt");
    dns = ::fork();
    if (dns == 0) {
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::freopen(log.c_str(), "w", stderr);
      ::execv(kDnsmasq, argv.data());
      _exit(127);
    }
    for (int i = 0; i < 500 && !Port53Taken(net + "53"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(Port53Taken(net + "53")) << server.ReadFile("dnsmasq.txt");
    server.WriteFile("resolv.conf", "nameserver " + net + "53\n");
    server.UseResolverConf(server.Path("resolv.conf"));
  }

  // One message for the relay, accepted.
  void Submit(const std::string& from, const std::string& to, const std::string& data) {
    Client c = OpenSmtp();
    EXPECT_EQ(Say(c, "HELO client.test\r\n"), "250 HELO\r\n");
    EXPECT_EQ(Say(c, "MAIL FROM:" + from + "\r\n"), "250 OK\r\n");
    EXPECT_EQ(Say(c, "RCPT TO:" + to + "\r\n"), "250 OK\r\n");
    EXPECT_EQ(Say(c, "DATA\r\n"), "354 Enter your data, end with <crlf>.<crlf>\r\n");
    c.Send(data);
    EXPECT_EQ(c.ReadLine(), "250 OK\r\n");
  }

  std::string net;
  pid_t dns = -1;
};

}  // namespace

TEST_F(RelayMx, TheExchangerIsPreferredOverTheDomainsOwnAddress) {
  SmtpSink exchanger(net + "6", {}, 25);
  SmtpSink domain_host(net + "7", {}, 25);
  StartResolver({"--mx-host=mx.test,mail1.mx.test,10", "--host-record=mail1.mx.test," + net + "6",
                 "--host-record=mx.test," + net + "7"});
  StartServer({"HeloName=relay.example.org", "RelayHost="});
  Submit("<bob@example.org>", "<Far@MX.test>", "Subject: mx\r\n\r\nvia the exchanger\r\n.\r\n");

  ASSERT_TRUE(exchanger.WaitForEnded(1, 30s)) << server.ReadFile("stdout.txt");
  EXPECT_EQ(WithoutReceived(exchanger.Conversations()[0]),
            "HELO relay.example.org\r\nmail from:<bob@example.org>\r\nrcpt to:<Far@mx.test>\r\nDATA\r\n"
            "Subject: mx\r\n\r\nvia the exchanger\r\n.\r\nQUIT\r\n");
  EXPECT_TRUE(domain_host.Conversations().empty()) << "the MX record comes before the domain's own address";
  EXPECT_TRUE(server.WaitForLog("mail1.mx.test"));
}

TEST_F(RelayMx, WithoutAnMxRecordTheSmtpHostOfTheDomainIsTried) {
  SmtpSink smtp_host(net + "8", {}, 25);
  StartResolver({"--host-record=smtp.plain.test," + net + "8", "--host-record=plain.test," + net + "9"});
  StartServer({"HeloName=relay.example.org", "RelayHost="});
  Submit("<>", "<someone@plain.test>", "Subject: a\r\n\r\nb\r\n.\r\n");
  ASSERT_TRUE(smtp_host.WaitForEnded(1, 30s)) << server.ReadFile("stdout.txt");
  EXPECT_NE(smtp_host.Conversations()[0].find("mail from:<>\r\nrcpt to:<someone@plain.test>\r\n"), std::string::npos)
      << smtp_host.Conversations()[0];
}

// A host with an AAAA and an A record: its addresses are tried in
// getaddrinfo's order, and when the receiver listens on one family only,
// the other family's address takes the mail. RelayHost names the host with
// a port of this test's own (::1 has no per-run address as 127/8 has).
TEST_F(RelayMx, AHostOfBothFamiliesIsReachedOnEither) {
  if (!testing_support::HasIpv6Loopback()) GTEST_SKIP() << testing_support::kNoIpv6Loopback;
  for (const std::string& listening : {std::string("::1"), net + "6"}) {
    SCOPED_TRACE("receiver on " + listening);
    const int port = FreePort();
    SmtpSink receiver(listening, {}, port);
    StartResolver({"--host-record=dual.mx.test," + net + "6,::1"});
    StartServer({"HeloName=relay.example.org", "RelayHost=dual.mx.test:" + std::to_string(port)});
    Submit("<bob@example.org>", "<far@elsewhere.test>", "Subject: dual\r\n\r\neither family\r\n.\r\n");
    ASSERT_TRUE(receiver.WaitForEnded(1, 30s)) << server.ReadFile("stdout.txt");
    EXPECT_TRUE(server.WaitForLog("<far@elsewhere.test> delivered to dual.mx.test [" + listening + "]: ", 10s))
        << ::testing::PrintToString(server.Log());
    server.Stop();
    TearDown();
    dns = -1;
  }
}

// A domain that does not exist and one that says it takes no mail (a null
// MX, RFC 7505) are given up at once, each with its own status (RFC 3463
// 5.1.2, RFC 7505 5.1.10) in the report to the sender.
TEST_F(RelayMx, AMissingDomainAndANullMxGetTheirOwnStatus) {
  StartResolver({"--mx-host=none.test,.,0"});
  StartServer({"HeloName=relay.example.org", "RelayHost="});
  struct Case {
    const char* to;
    const char* status;
    const char* logged;
  };
  const Case cases[] = {
      {"<a@gone.test>", "5.1.2", "<a@gone.test> given up (domain gone.test does not exist)"},
      {"<a@none.test>", "5.1.10", "<a@none.test> given up (domain none.test accepts no mail (null MX))"},
  };
  std::size_t reports = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    Submit("<bob@example.org>", c.to, "Subject: nowhere\r\n\r\nx\r\n.\r\n");
    ASSERT_TRUE(Eventually([&] { return Files("mail/bob").size() == reports + 1; }, 30s))
        << ::testing::PrintToString(server.Log());
    ++reports;
    EXPECT_EQ(server.CountLog(c.logged), 1) << ::testing::PrintToString(server.Log());
    bool found = false;
    for (const std::string& name : Files("mail/bob")) {
      const std::string report = WireForm(server.ReadFile("mail/bob/" + name));
      const std::string to = c.to;
      if (report.find("Final-Recipient: rfc822; " + to.substr(1, to.size() - 2) + "\r\n") == std::string::npos)
        continue;
      found = true;
      EXPECT_NE(report.find("Action: failed\r\nStatus: " + std::string(c.status) + "\r\n"), std::string::npos)
          << report;
    }
    EXPECT_TRUE(found);
  }
}

// A burst for a receiver that trickles its greeting a byte at a time holds
// two workers, not all ten: slow start gives its exchanger two connections
// and the time-outs keep it there, while the other workers leave its
// messages waiting in the queue and take the mail for a healthy receiver
// queued behind them, long before the hostile time-outs run out.
TEST_F(RelayMx, AHostileReceiverHoldsOnlyItsShareOfTheWorkers) {
  SinkScript trickling;
  trickling.trickle = 200ms;
  SmtpSink hostile(net + "6", trickling, 25);
  // One conversation at a time, so it hangs up after each message rather
  // than keep the next connection waiting behind an idle one.
  SinkScript prompt;
  prompt.closeAfterData = true;
  SmtpSink healthy(net + "7", prompt, 25);
  StartResolver({"--mx-host=hostile.test,mx.hostile.test,10", "--host-record=mx.hostile.test," + net + "6",
                 "--mx-host=healthy.test,mx.healthy.test,10", "--host-record=mx.healthy.test," + net + "7"});
  constexpr auto kStep = 6s;
  StartServer({"HeloName=relay.example.org", "RelayHost=", "RelayStepTimeoutMs=6000"});
  // The first hostile conversations begin with the first message: no
  // worker comes free of them before kStep from here.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 12; ++i) {
    Submit("<bob@example.org>", "<slow" + std::to_string(i) + "@hostile.test>", "Subject: s\r\n\r\nx\r\n.\r\n");
  }
  for (int i = 0; i < 5; ++i) {
    Submit("<bob@example.org>", "<fast" + std::to_string(i) + "@healthy.test>", "Subject: f\r\n\r\ny\r\n.\r\n");
  }
  ASSERT_TRUE(healthy.WaitForMessages(5, 30s)) << ::testing::PrintToString(server.Log());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kStep / 2) << ::testing::PrintToString(server.Log());
  // Two rounds of hostile time-outs: the relay had its chances to open more.
  ASSERT_TRUE(hostile.WaitForEnded(4, 60s)) << ::testing::PrintToString(server.Log());
  // Two at once; under load the sink may see a timed-out conversation end a
  // moment after the relay gave its slot to the next one.
  EXPECT_GE(hostile.MostAtOnce(), 2u);
  EXPECT_LE(hostile.MostAtOnce(), 3u);
  EXPECT_EQ(server.CountLog("no free connection"), 0) << "a message that waits for a connection logs nothing";
  EXPECT_TRUE(server.WaitForLog("<slow0@hostile.test> deferred (timed out)", 10s))
      << ::testing::PrintToString(server.Log());
}
