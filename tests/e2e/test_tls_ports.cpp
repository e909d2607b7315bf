// The ports of implicit TLS with real clients, the credentials at start and
// at SIGHUP (a renewal that fails keeps the pair in use), and a server that
// keeps serving while thousands of handshakes hang.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <csignal>

#include "tls_fixture.h"

using namespace e2e;

namespace {

constexpr char kPassword[] = "pw7Secret";

class TlsPorts : public MailServerTest {
 protected:
  void SetUp() override {
    pop3s = FreePort();
    smtps = FreePort();
    telnets = FreePort();
    webmails = FreePort();
  }

  void MakeCert(const std::string& host, const std::string& cert = "tls-cert.pem",
                const std::string& key = "tls-key.pem") {
    e2e::MakeCert(server, host, cert, key);
  }

  void Start(bool tls = true) {
    std::vector<std::string> settings = {"Pop3sPort=" + std::to_string(pop3s),
                                         "SmtpsPort=" + std::to_string(smtps),
                                         "TelnetTlsPort=" + std::to_string(telnets),
                                         "WebMailTlsPort=" + std::to_string(webmails),
                                         "TelnetEnabled=TRUE",
                                         "WebMailEnabled=TRUE"};
    if (tls) {
      settings.push_back("TlsCertFile=tls-cert.pem");
      settings.push_back("TlsKeyFile=tls-key.pem");
    }
    server.SeedSettings(settings);
    server.WriteFile("domain.ini", "example.org\r\nmail.example.org\r\n");
    server.WriteFile("popusers.ini", AccountLine("bob", HashOf(kPassword), "TO"), 0600);
    ASSERT_TRUE(server.Start());
  }

  // The subject of the certificate a port presents, as openssl prints it.
  std::string SubjectAt(int port) {
    std::string out = Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                            " </dev/null 2>/dev/null | openssl x509 -noout -subject 2>/dev/null");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  int pop3s = 0, smtps = 0, telnets = 0, webmails = 0;
};

}  // namespace

TEST_F(TlsPorts, EachServiceSpeaksOverImplicitTlsWithARealClient) {
  MakeCert("localhost");
  Start();
  EXPECT_TRUE(server.HasLog("Port " + std::to_string(pop3s) + " (Pop3 over TLS) ready"));
  EXPECT_TRUE(server.HasLog("Port " + std::to_string(smtps) + " (Submission over TLS) ready"));
  bool ready = false;
  for (const std::string& line : server.Log())
    ready = ready || line.find("TLS ready: CN = localhost") != std::string::npos;
  EXPECT_TRUE(ready);

  // Submission on its implicit port (RFC 8314 section 3.3), with a login,
  // then POP3 on its own gets it.
  server.WriteFile("message.txt", "Subject: over tls\r\nFrom: bob@example.org\r\n\r\nsecret body\r\n");
  ShellRun sent =
      RunShell("curl -s -S -k --max-time 20 smtps://127.0.0.1:" + std::to_string(smtps) + " -u bob:" + kPassword +
               " --mail-from bob@example.org --mail-rcpt bob@example.org -T '" + server.Path("message.txt") + "' 2>&1");
  EXPECT_EQ(sent.status, 0) << sent.out;
  ASSERT_TRUE(WaitForRouted());
  ShellRun list = RunShell("curl -s -S -k --max-time 20 pop3s://127.0.0.1:" + std::to_string(pop3s) +
                           "/ -u bob:" + kPassword + " 2>&1");
  EXPECT_EQ(list.status, 0) << list.out;
  EXPECT_EQ(list.out.substr(0, 2), "1 ") << list.out;
  ShellRun retr = RunShell("curl -s -S -k --max-time 20 pop3s://127.0.0.1:" + std::to_string(pop3s) +
                           "/1 -u bob:" + kPassword + " 2>&1");
  EXPECT_NE(retr.out.find("secret body"), std::string::npos) << retr.out;

  // WebMail's pages over HTTPS.
  ShellRun page = RunShell("curl -s -k -i --max-time 20 -u bob:" + std::string(kPassword) +
                           " https://127.0.0.1:" + std::to_string(webmails) + "/bob 2>&1");
  EXPECT_EQ(page.out.substr(0, 15), "HTTP/1.0 200 OK") << page.out;
  EXPECT_NE(page.out.find("over tls"), std::string::npos);

  // The console over TLS greets as over Telnet.
  std::string console =
      Shell("sleep 1 | timeout 10 openssl s_client -quiet -no_ign_eof -connect 127.0.0.1:" + std::to_string(telnets) +
            " 2>/dev/null");
  EXPECT_NE(console.find("Telnet Server ready.\r\nlogin:"), std::string::npos) << console;

  // The clear ports are as they were.
  Client pop3;
  ASSERT_TRUE(pop3.Connect(server.pop3Port));
  EXPECT_EQ(pop3.ReadLine(), "+OK POP3 on Larkpost [1.0.0.1] . \r\n");
}

// A transfer thread streams a large message through the same ordered send
// path, encrypted: the client gets exactly the bytes of the clear port.
TEST_F(TlsPorts, ALargeMessageArrivesOverTlsAsInClear) {
  MakeCert("localhost");
  Start();
  std::string body = "Subject: large\r\n\r\n";
  for (int i = 0; body.size() < 3 * 1024 * 1024; ++i)
    body += "line " + std::to_string(i) + " " + std::string(70, 'z') + "\r\n";
  ASSERT_EQ(SendMessage({"bob@example.org"}, body), "250 OK\r\n");
  ASSERT_TRUE(WaitForRouted());
  std::string auth = std::string(" -u bob:") + kPassword + " --max-time 60 2>&1";
  ShellRun clear = RunShell("curl -s -S pop3://127.0.0.1:" + std::to_string(server.pop3Port) + "/1" + auth);
  ShellRun tls = RunShell("curl -s -S -k pop3s://127.0.0.1:" + std::to_string(pop3s) + "/1" + auth);
  EXPECT_EQ(tls.status, 0) << tls.out.substr(0, 200);
  EXPECT_GE(clear.out.size(), body.size());
  EXPECT_EQ(tls.out.size(), clear.out.size());
  EXPECT_TRUE(tls.out == clear.out);
}

TEST_F(TlsPorts, APairThatCannotServeLeavesTlsOffAndTheClearServicesOn) {
  MakeCert("one.test");
  MakeCert("two.test", "other-cert.pem", "other-key.pem");
  ASSERT_EQ(RunShell("cd '" + server.Dir() + "' && cp other-key.pem tls-key.pem").status, 0);
  Start();
  bool off = false;
  for (const std::string& line : server.Log()) off = off || line.rfind("TLS off: ", 0) == 0;
  EXPECT_TRUE(off);
  EXPECT_FALSE(server.HasLog("Port " + std::to_string(pop3s) + " (Pop3 over TLS) ready"));
  Client tls;
  EXPECT_FALSE(tls.Connect(pop3s, "127.0.0.1", 1s));
  Client pop3;
  ASSERT_TRUE(pop3.Connect(server.pop3Port));
  EXPECT_EQ(pop3.ReadLine(), "+OK POP3 on Larkpost [1.0.0.1] . \r\n");
}

TEST_F(TlsPorts, SighupTakesARenewedPairAndKeepsTheOldOneWhenTheNewOneFails) {
  MakeCert("old.test");
  Start();
  EXPECT_EQ(SubjectAt(pop3s), "subject=CN = old.test");

  MakeCert("renewed.test");
  ::kill(server.Pid(), SIGHUP);
  ASSERT_TRUE(server.WaitForLog("TLS certificate reloaded: CN = renewed.test", 5s));
  EXPECT_EQ(SubjectAt(pop3s), "subject=CN = renewed.test");

  // A renewal cut half way: the new certificate with a key of another one.
  MakeCert("broken.test", "spare-cert.pem", "spare-key.pem");
  ASSERT_EQ(RunShell("cd '" + server.Dir() + "' && cp spare-cert.pem tls-cert.pem").status, 0);
  ::kill(server.Pid(), SIGHUP);
  bool kept = false;
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& line : server.Log()) {
      kept = kept || line.rfind("TLS certificate not reloaded, the old one stays in use: ", 0) == 0;
    }
    return kept;
  }));
  EXPECT_EQ(SubjectAt(pop3s), "subject=CN = renewed.test");
}

TEST_F(TlsPorts, ServingGoesOnWhileTenThousandHandshakesHang) {
  MakeCert("localhost");
  Start();
  // Each connection sends a record header that promises a client hello and
  // nothing more, and stays open.
  std::vector<int> hanging;
  const char header[] = {0x16, 0x03, 0x01, 0x02, 0x00};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(pop3s));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 10000; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;  // the test's own descriptor limit
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      break;
    }
    ::send(fd, header, sizeof header, MSG_NOSIGNAL);
    hanging.push_back(fd);
  }
  EXPECT_GE(hanging.size(), 1000u);
  // A real client still gets through, on the TLS port and in clear.
  ShellRun list = RunShell("curl -s -S -k --max-time 30 pop3s://127.0.0.1:" + std::to_string(pop3s) +
                           "/ -u bob:" + kPassword + " 2>&1");
  EXPECT_EQ(list.status, 0) << list.out;
  Client pop3;
  ASSERT_TRUE(pop3.Connect(server.pop3Port, "127.0.0.1", 30s));
  EXPECT_EQ(pop3.ReadLine(30s), "+OK POP3 on Larkpost [1.0.0.1] . \r\n");
  for (int fd : hanging) ::close(fd);
  EXPECT_TRUE(server.Running());
}
