// Startup, first-start files, listener switches and shutdown of the real
// server process.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server_fixture.h"

using namespace e2e;

namespace {

int FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// Lines of registry.ini that hold a value.
std::vector<std::string> ValueLines(const std::string& ini) {
  std::vector<std::string> values;
  std::size_t start = 0;
  while (start < ini.size()) {
    std::size_t end = ini.find('\n', start);
    std::string line = ini.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.find('=') != std::string::npos && line[0] != ';') values.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return values;
}

}  // namespace

// The only test that starts without settings: it may bind the default
// ports 110, 25 and 13 when run as root, and only checks the files.
TEST(Startup, FirstStartWritesDefaultsAndSecondStartWritesNothing) {
  ServerProcess server;
  ASSERT_TRUE(server.Start());
  ASSERT_EQ(server.Stop(), 0);

  std::string ini = server.ReadFile("registry.ini");
  EXPECT_EQ(ValueLines(ini),
            (std::vector<std::string>{"DaytimeEnabled=TRUE", "DayTimePort=13", "Pop3Port=110", "SmtpPort=25"}));
  EXPECT_EQ(server.ReadFile("domain.ini"), "system.mail\r\n");
  EXPECT_TRUE(server.Exists("popusers.ini"));
  EXPECT_EQ(server.ReadFile("popusers.ini"), "");
  EXPECT_EQ(FileMode(server.Path("popusers.ini")), 0600);
  EXPECT_EQ(FileMode(server.Path("registry.ini")), 0600);
  // Headless, the administrator's notice goes to standard error once.
  EXPECT_NE(server.Stderr().find("system.mail"), std::string::npos);
  EXPECT_TRUE(server.HasLog("Larkpost started"));
  EXPECT_TRUE(server.HasLog("Larkpost stopped"));

  std::string first_stderr = server.Stderr();
  ASSERT_TRUE(server.Start());
  ASSERT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ReadFile("registry.ini"), ini);
  EXPECT_EQ(server.Stderr(), first_stderr) << "no second notice";
}

TEST(Startup, MissingDomainFileIsCreatedSilentlyOnLaterStarts) {
  ServerProcess server;
  server.SeedSettings();
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(server.ReadFile("domain.ini"), "system.mail\r\n");
  EXPECT_FALSE(server.Exists("popusers.ini")) << "only a first start creates the user file";
  EXPECT_EQ(server.Stderr(), "");
}

TEST(Startup, ReadyLinesInOrderAndStartupTexts) {
  ServerProcess server;
  server.SeedSettings();
  ASSERT_TRUE(server.Start());
  std::vector<std::string> expected = {
      "Larkpost started",
      "Reading configuration",
      "Port " + std::to_string(server.pop3Port) + " (Pop3) ready",
      "Port " + std::to_string(server.smtpPort) + " (Smtp) ready",
      "Port " + std::to_string(server.daytimePort) + " (Daytime) ready",
      "Starting Smtp-Relay thread",
      "多线程smtp已启动...",
      "Smtp-Relay thread started",
  };
  std::vector<std::string> log = server.Log();
  std::vector<std::string> startup;
  for (const std::string& line : log) {
    for (const std::string& e : expected) {
      if (line == e) startup.push_back(line);
    }
  }
  EXPECT_EQ(startup, expected);
  EXPECT_FALSE(server.HasLog("Mapi")) << "no gateway line without MapiEnabled";
}

TEST(Startup, PortInUseLeavesOtherServicesUp) {
  ServerProcess server;
  server.SeedSettings();
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(server.smtpPort));
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 5), 0);

  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(server.HasLog("Error setting port " + std::to_string(server.smtpPort) + " (Smtp)"));
  Client pop3;
  ASSERT_TRUE(pop3.Connect(server.pop3Port));
  EXPECT_EQ(pop3.ReadLine(), "+OK POP3 on Larkpost [1.0.0.1] . \r\n");
  Client daytime;
  ASSERT_TRUE(daytime.Connect(server.daytimePort));
  EXPECT_EQ(daytime.ReadToClose().size(), 20u);
  ::close(blocker);
}

// Flags are on only for their exact text, with the few readers that ignore
// letter case; value names ignore letter case.
TEST(Startup, ListenerSwitchesAndNames) {
  ServerProcess server;
  std::string ini = "[Software\\Larkpost]\n";
  ini += "DaytimeEnabled=true\n";  // lower case: off
  ini += "DayTimePort=" + std::to_string(server.daytimePort) + "\n";
  ini += "POP3PORT=" + std::to_string(server.pop3Port) + "\n";  // the same value as Pop3Port
  ini += "smtpport=" + std::to_string(server.smtpPort) + "\n";
  ini += "TelnetEnabled=TRUE\n";
  ini += "TelnetPort=" + std::to_string(server.telnetPort) + "\n";
  ini += "WebMailEnabled=True\n";  // not exactly TRUE: off
  ini += "WebMailPort=" + std::to_string(server.webmailPort) + "\n";
  ini += "MapiEnabled=true\n";  // the startup report ignores case
  server.WriteFile("registry.ini", ini, 0600);
  ASSERT_TRUE(server.Start());

  EXPECT_TRUE(server.HasLog("Port " + std::to_string(server.pop3Port) + " (Pop3) ready"));
  EXPECT_TRUE(server.HasLog("Port " + std::to_string(server.smtpPort) + " (Smtp) ready"));
  EXPECT_FALSE(server.HasLog("(Daytime)"));
  Client daytime;
  EXPECT_FALSE(daytime.Connect(server.daytimePort));
  Client webmail;
  EXPECT_FALSE(webmail.Connect(server.webmailPort));

  Client telnet;
  ASSERT_TRUE(telnet.Connect(server.telnetPort));
  EXPECT_EQ(telnet.ReadUntil("login:"),
            std::string("\xff\xfb\x01\xff\xfb\x03") + "Larkpost [1.0.0.1] Telnet Server ready.\r\nlogin:");
  EXPECT_FALSE(server.HasLog("(Telnet) ready")) << "the console listener is not reported";
  EXPECT_TRUE(server.WaitForLog("Unable to initalise CMC/Mapi won't work"));
}

TEST(Startup, SigtermAndSigintStopCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    ServerProcess server;
    server.SeedSettings();
    ASSERT_TRUE(server.Start());
    Client idle;
    ASSERT_TRUE(idle.Connect(server.smtpPort));
    EXPECT_EQ(server.Stop(sig), 0) << "signal " << sig;
    std::vector<std::string> log = server.Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Larkpost stopped");
  }
}

TEST(Startup, CommandLine) {
  ServerProcess server;
  ASSERT_TRUE(!server.Running());
  std::string cmd = std::string(LARKPOST_BINARY) + " --version";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(std::string(buf, n), "Larkpost 1.0.0.1\n");
  cmd = std::string(LARKPOST_BINARY) + " --bogus 2>/dev/null";
  p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(::pclose(p), 0);
}

// What a crash can leave behind that no restart would ever use goes at the
// next start; everything that still holds a recipient or a message stays.
TEST(Startup, RecoveryRemovesOnlyWhatNoRestartCanUse) {
  ServerProcess server;
  server.SeedSettings();
  server.WriteFile("domain.ini", "example.org\r\r\n");
  server.WriteFile("popusers.ini", "'bob';'00000000';'';''\r\r\n", 0600);
  const std::string kData = "Subject: t\r\r\n\r\r\nhi\r\r\n.\r\r\n";
  struct File {
    const char* path;
    bool stays;
  } files[] = {
      {"mail/bob/.20261218000000123_0042.in.Ab3xYz", false},  // a copy cut short
      {"mail/unknown/.m.in.q1W2e3", false},
      {".popusers.ini.k9L8m7", false},
      {"mail/orphan.in", false},                     // its envelope already gone
      {"mail/routing.tmp", false},                   // a scratch envelope
      {"mail/bob/20261218000000123_0042.in", true},  // a delivered message
      {"mail/bob/.notes", true},                     // not a temporary name
      {"mail/q.mhd", true},                          // queued for the relay
      {"mail/q.in", true},
  };
  // The queued message has a remote recipient: its pass waits on the quiet
  // smart host, so its files stay while the test looks.
  const std::string kQueued = "3\r\r\n20261218000000\r\r\nMAIL FROM:<a@b.test>\r\r\nRCPT TO:<far@remote.test>\r\r\n";
  for (const File& f : files) server.WriteFile(f.path, std::string(f.path) == "mail/q.mhd" ? kQueued : kData);
  ASSERT_TRUE(server.Start());
  for (const File& f : files) EXPECT_EQ(server.Exists(f.path), f.stays) << f.path;
  EXPECT_TRUE(server.WaitForLog("Removed 3 temporary files left by an earlier run"));
  EXPECT_TRUE(server.WaitForLog("Removing data file left without its envelope: orphan"));
}
