// The console with the system's own telnet client, typed into key by key
// through a pseudo-terminal: the client must take the offered remote echo,
// so that each key shows once, the password not at all, and Backspace
// rubs out on screen.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <string>

#include "mail_fixture.h"

using namespace e2e;

namespace {

class ConsoleClient : public MailServerTest {
 protected:
  void SetUp() override {
    server.SeedSettings({"TelnetEnabled=TRUE", "TelnetPort=" + std::to_string(server.telnetPort)});
    server.WriteFile("domain.ini", "example.org\r\n");
    server.WriteFile("popusers.ini", AccountLine("admin", HashOf("Adm1n"), "TO"), 0600);
    ::mkdir(server.Path("telnet").c_str(), 0755);
    server.WriteFile("telnet/motd.txt", "Hello admins\n");
    server.WriteFile("telnet/help.txt", "help text\n");
    ASSERT_TRUE(server.Start());
  }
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
