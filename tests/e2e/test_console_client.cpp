// The console with the system's own telnet client, typed into key by key
// through a pseudo-terminal: the client must take the offered remote echo,
// so that each key shows once, the password not at all, and Backspace
// rubs out on screen. Then the console's TLS port with openssl s_client,
// which speaks no Telnet and sends whole lines.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <string>

#include "tls_fixture.h"

using namespace e2e;

namespace {

class ConsoleClient : public MailServerTest {
 protected:
  void SetUp() override { Start(); }

  void Start(const std::vector<std::string>& more = {}) {
    std::vector<std::string> settings = {"TelnetEnabled=TRUE", "TelnetPort=" + std::to_string(server.telnetPort)};
    settings.insert(settings.end(), more.begin(), more.end());
    server.SeedSettings(settings);
    server.WriteFile("domain.ini", "example.org\r\n");
    server.WriteFile("popusers.ini", AccountLine("admin", HashOf("Adm1n"), "TO"), 0600);
    ::mkdir(server.Path("telnet").c_str(), 0755);
    server.WriteFile("telnet/motd.txt", "Hello admins\n");
    server.WriteFile("telnet/help.txt", "help text\n");
    ASSERT_TRUE(server.Start());
  }
};

class ConsoleOverTls : public ConsoleClient {
 protected:
  void SetUp() override {
    telnets = FreePort();
    MakeCert(server, "localhost");
    Start({"TelnetTlsPort=" + std::to_string(telnets), "TlsCertFile=tls-cert.pem", "TlsKeyFile=tls-key.pem"});
  }
  int telnets = 0;
};

}  // namespace

// Not skipped when the client is missing: the test setup installs it, and a
// console no real client was tried against is not tested.
TEST_F(ConsoleClient, RealTelnetClientNegotiatesRemoteEcho) {
  ASSERT_EQ(RunShell("command -v telnet >/dev/null 2>&1").status, 0)
      << "the telnet client is missing: install the Debian package telnet (scripts/test.sh does)";
  ShellRun run =
      RunShell("python3 '" LARKPOST_TELNET_DRIVER "' " + std::to_string(server.telnetPort) + " admin Adm1n 2>&1");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(server.WaitForLog("Telnet login: ADMIN from 127.0.0.1"));
  for (const std::string& line : server.Log()) {
    EXPECT_EQ(line.find("Adm1n"), std::string::npos) << "the password reached the log: " << line;
  }
}

// openssl checks the chain and the name against the test's certificate.
// It shows the server's Telnet offers (IAC WILL ECHO, IAC WILL SGA) as the
// raw bytes they are and answers none, so the server's echo of each line
// is all the terminal shows; a bare LF ends a line.
TEST_F(ConsoleOverTls, OpensslClientLogsInAndRunsACommand) {
  std::string typed;
  for (const char* line : {"admin", "Adm1n", "version", "exit"}) typed += std::string("sleep 0.5; echo ") + line + "; ";
  ShellRun run = RunClientShell("(sleep 0.5; " + typed + "sleep 1) | timeout 20 openssl s_client -quiet -CAfile '" +
                                server.Path("tls-cert.pem") + "' -verify_return_error -verify_hostname localhost " +
                                "-connect 127.0.0.1:" + std::to_string(telnets));
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("\xff\xfb\x01\xff\xfb\x03Larkpost [1.0.0.1] Telnet Server ready.\r\nlogin:admin\r\n"
                         "password:\r\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Hello admins"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("> version\r\nLarkpost version: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("> exit\r\nBye bye!\r\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Adm1n"), std::string::npos) << "the password is not echoed: " << run.out;
  EXPECT_TRUE(server.WaitForLog("Telnet login: ADMIN from 127.0.0.1"));
}
