// Password hashes end to end: an account of the old form is upgraded in
// place at its first login, Argon2id accounts log in over POP3, WebMail and
// the console, and a burst of logins leaves other connections served.
#include <gtest/gtest.h>

#include <poll.h>

#include <string>
#include <vector>

#include "mail_fixture.h"
#include "server_fixture.h"

using namespace e2e;

namespace {

constexpr char kGreeting[] = "+OK POP3 on Larkpost [1.0.0.1] . \r\n";

bool Readable(Client& c) {
  pollfd p{c.Fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

class PasswordHashes : public MailServerTest {
 protected:
  Client OpenPop3(const std::string& from = "127.0.0.1") {
    Client c;
    EXPECT_TRUE(c.Connect(server.pop3Port, from));
    EXPECT_EQ(c.ReadLine(), kGreeting);
    return c;
  }
  std::string LogIn(const std::string& user, const std::string& password) {
    Client c = OpenPop3();
    EXPECT_EQ(Say(c, "USER " + user + "\r\n"), "+OK user accepted\r\n");
    return Say(c, "PASS " + password + "\r\n");
  }
};

TEST_F(PasswordHashes, OldHashIsUpgradedInPlaceAtLoginAndStillOpens) {
  // A comment line, a hand edit's LF ending and a neighbour of the old form.
  const std::string before = AccountLine("alice", LegacyHashOf("a1"), "T");
  const std::string after = "'carol';'" + LegacyHashOf("c1") + "';'';'x'\n" + AccountLine("dave", HashOf("d1"));
  server.SeedSettings();
  server.WriteFile("domain.ini", "example.org\r\n");
  server.WriteFile("popusers.ini", before + AccountLine("bob", LegacyHashOf("Old1"), "TO") + after, 0600);
  ASSERT_TRUE(server.Start());

  EXPECT_EQ(LogIn("bob", "Old1"), "+OK welcome\r\n");
  ASSERT_TRUE(server.WaitForLog("Password hash of BOB upgraded"));
  std::string file = server.ReadFile("popusers.ini");
  ASSERT_EQ(file.substr(0, before.size()), before);
  ASSERT_GE(file.size(), before.size() + after.size());
  EXPECT_EQ(file.substr(file.size() - after.size()), after);
  std::string line = file.substr(before.size(), file.size() - before.size() - after.size());
  std::string hash = HashField(line);
  EXPECT_EQ(line, AccountLine("bob", hash, "TO"));
  EXPECT_TRUE(Argon2idOpens(hash, "Old1")) << line;

  // The table followed: the new hash opens, a wrong password does not, and
  // nothing is upgraded twice.
  EXPECT_EQ(LogIn("bob", "Old1"), "+OK welcome\r\n");
  EXPECT_EQ(LogIn("bob", "old1"), "-ERR wrong password for this user\r\n");
  EXPECT_EQ(LogIn("BOB", "Old1"), "+OK welcome\r\n");
  EXPECT_EQ(server.CountLog("upgraded"), 1);
  EXPECT_EQ(server.ReadFile("popusers.ini"), file);
  // A wrong password upgrades nothing; no hash reaches the log.
  EXPECT_EQ(LogIn("carol", "nope"), "-ERR wrong password for this user\r\n");
  EXPECT_EQ(server.ReadFile("popusers.ini"), file);
  EXPECT_EQ(server.CountLog(hash), 0);
  EXPECT_EQ(server.CountLog(LegacyHashOf("Old1")), 0);
}

TEST_F(PasswordHashes, Argon2idAccountsOpenWebMailAndTheConsole) {
  server.SeedSettings({"WebMailEnabled=TRUE", "WebMailPort=" + std::to_string(server.webmailPort),
                       "TelnetEnabled=TRUE", "TelnetPort=" + std::to_string(server.telnetPort)});
  server.WriteFile("domain.ini", "example.org\r\n");
  server.WriteFile("popusers.ini", AccountLine("bob", HashOf("pw"), "TO"), 0600);
  server.WriteFile("telnet/motd.txt", "hello\r\n");
  ASSERT_TRUE(server.Start());

  auto get = [&](const std::string& credentials) {
    Client web;
    EXPECT_TRUE(web.Connect(server.webmailPort));
    web.Send("GET /bob HTTP/1.0\r\nAuthorization: Basic " + Base64(credentials) + "\r\n\r\n");
    return web.ReadToClose(std::chrono::seconds(10));
  };
  // Twice: the second is answered from the proved credentials.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(get("bob:pw").starts_with("HTTP/1.0 200 OK\r\n")) << i;
  EXPECT_TRUE(get("bob:pW").starts_with("HTTP/1.0 401 Unauthorized\r\n"));

  Client console;
  ASSERT_TRUE(console.Connect(server.telnetPort));
  console.ReadUntil("login:");
  console.Send("bob\r\n");
  console.ReadUntil("password:");
  console.Send("pw\r\n");
  EXPECT_TRUE(console.ReadUntil("> ", std::chrono::seconds(10)).ends_with("> "));
  EXPECT_TRUE(server.WaitForLog("Telnet login: BOB from"));
}

// The checks run off the window thread: while 50 logins are checked, a
// command on another connection is answered before the last of them.
TEST_F(PasswordHashes, BurstOfLoginsDoesNotStallOtherConnections) {
  server.SeedSettings();
  server.WriteFile("domain.ini", "example.org\r\n");
  server.WriteFile("popusers.ini", AccountLine("bob", HashOf("pw")), 0600);
  ASSERT_TRUE(server.Start());

  Client other = OpenPop3();
  std::vector<Client> burst;
  for (int i = 0; i < 50; ++i) {
    // Each from an address of its own: parallel logins of one address wait
    // out its slowdown.
    burst.push_back(OpenPop3("127.0.1." + std::to_string(i + 1)));
    EXPECT_EQ(Say(burst.back(), "USER bob\r\n"), "+OK user accepted\r\n");
  }
  for (Client& c : burst) c.Send("PASS pw\r\n");
  EXPECT_EQ(Say(other, "NOOP\r\n"), "+OK\r\n");
  // Had the window thread worked the checks out, the NOOP would have come
  // after them all; it comes while the last is still unanswered.
  EXPECT_FALSE(Readable(burst.back()));
  for (Client& c : burst) EXPECT_EQ(c.ReadLine(std::chrono::seconds(60)), "+OK welcome\r\n");
}

}  // namespace
