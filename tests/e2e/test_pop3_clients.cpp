// Real POP3 clients against the server on its own port: each retrieves a
// message that arrived over SMTP. A client that is not installed is skipped.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mail_fixture.h"

using namespace e2e;

namespace {

constexpr char kPassword[] = "pw7Secret";
const std::string kBody = "Subject: real client\r\nFrom: a@elsewhere.test\r\n\r\nFirst body line\r\nsecond line\r\n";

class Pop3Clients : public MailServerTest {
 protected:
  void SetUp() override {
    server.SeedSettings();
    server.WriteFile("domain.ini", "example.org\r\nmail.example.org\r\n");
    server.WriteFile("popusers.ini", AccountLine("bob", HashOf(kPassword), "TO"), 0600);
    ASSERT_TRUE(server.Start());
    ASSERT_EQ(SendMessage({"bob@example.org"}, kBody), "250 OK\r\n");
    ASSERT_EQ(Files("mail/bob").size(), 1u);
    const std::string file = server.ReadFile("mail/bob/" + Files("mail/bob")[0]);
    stored_size = file.size();
    // What a client retrieves: reception's Received field, then the body.
    retrieved = WireForm(ReceivedField(file)) + kBody;
  }

  // Everything before is handled once a new connection is greeted (one
  // thread serves all connections), e.g. the deletions after a QUIT.
  void Settle() {
    Client c;
    ASSERT_TRUE(c.Connect(server.pop3Port));
    EXPECT_EQ(c.ReadLine(), "+OK POP3 on Larkpost [1.0.0.1] . \r\n");
  }

  std::string Port() const { return std::to_string(server.pop3Port); }

  std::size_t stored_size = 0;
  std::string retrieved;  // the message as a client receives it
};

}  // namespace

// poplib needed nothing special: USER/PASS, then STAT, LIST, RETR, TOP, DELE
// and QUIT as it sends them.
TEST_F(Pop3Clients, PythonPoplib) {
  if (!Installed("python3")) GTEST_SKIP() << "python3 is not installed";
  server.WriteFile("poplib_client.py",
                   "import poplib, sys\n"
                   "box = poplib.POP3('127.0.0.1', int(sys.argv[1]), timeout=20)\n"
                   "box.user('bob')\n"
                   "box.pass_(sys.argv[2])\n"
                   "print(box.stat())\n"
                   "print(box.list()[1])\n"
                   "resp, lines, octets = box.retr(1)\n"
                   "print(resp)\n"
                   "open('retrieved.txt', 'wb').write(b'\\r\\n'.join(lines) + b'\\r\\n')\n"
                   "print(box.top(1, 1)[1])\n"
                   "print(box.dele(1))\n"
                   "print(box.quit())\n");
  ShellRun run = RunClientShell("cd '" + server.Dir() + "' && python3 poplib_client.py " + Port() + " " + kPassword);
  ASSERT_EQ(run.status, 0) << run.out;
  const std::string size = std::to_string(stored_size);
  EXPECT_EQ(run.out, "(1, " + size + ")\n[b'1 " + size + "']\nb'+OK " + size + " octets'\n[b'" +
                         retrieved.substr(0, retrieved.find("\r\n")) +
                         "']\nb'+OK Message deleted'\nb'+OK closing connection'\n");
  EXPECT_EQ(server.ReadFile("retrieved.txt"), retrieved);
  Settle();
  EXPECT_TRUE(Files("mail/bob").empty());
}

// curl asks for CAPA first and logs in with USER/PASS, which it lists. A URL with a number retrieves (RETR), without
// one it lists.
TEST_F(Pop3Clients, Curl) {
  if (!Installed("curl")) GTEST_SKIP() << "curl is not installed";
  const std::string url = "pop3://127.0.0.1:" + Port() + "/";
  const std::string options = " -s -S --max-time 20 -u bob:" + std::string(kPassword);
  ShellRun message = RunClientShell("curl" + options + " " + url + "1");
  ASSERT_EQ(message.status, 0) << message.out;
  EXPECT_EQ(message.out, retrieved) << "curl drops the final \".\" line";
  ShellRun listing = RunClientShell("curl" + options + " " + url);
  ASSERT_EQ(listing.status, 0) << listing.out;
  EXPECT_EQ(listing.out, "1 " + std::to_string(stored_size) + "\r\n");
  EXPECT_EQ(Files("mail/bob").size(), 1u) << "curl only reads";
}

// fetchmail needed: `--sslproto ''` (no STLS here, and it would otherwise
// insist on TLS), the password from a .fetchmailrc of mode 0600 in its HOME,
// its own --pidfile (as root its lock is otherwise one for the whole machine,
// so tests running side by side refuse each other), and 127.0.0.1 as the
// host so nothing is looked up. It reads CAPA, logs in with USER/PASS and,
// keeping mail on the server, remembers the UIDL ids it has seen
// (--uidl): a second run finds nothing new; --all takes it again.
TEST_F(Pop3Clients, Fetchmail) {
  if (!Installed("fetchmail")) GTEST_SKIP() << "fetchmail is not installed";
  server.WriteFile("fetchhome/.fetchmailrc", "poll 127.0.0.1 password '" + std::string(kPassword) + "'\n", 0600);
  const std::string delivered = server.Path("delivered.txt");
  auto fetch = [&](const char* keep) {
    return RunClientShell("cd '" + server.Dir() + "' && env -u FETCHMAILHOME HOME='" + server.Path("fetchhome") +
                          "' fetchmail --nosyslog --pidfile '" + server.Path("fetchhome/fetchmail.pid") +
                          "' --sslproto '' --protocol POP3 --port " + Port() + " --username bob --mda 'cat >> " +
                          delivered + "' " + keep + " 127.0.0.1");
  };
  // fetchmail delivers with LF line ends, after a Received line of its own.
  const std::string body = "Subject: real client\nFrom: a@elsewhere.test\n\nFirst body line\nsecond line\n";

  ShellRun kept = fetch("--keep --uidl");
  ASSERT_EQ(kept.status, 0) << kept.out;
  EXPECT_NE(server.ReadFile("delivered.txt").find(body), std::string::npos) << server.ReadFile("delivered.txt");
  Settle();
  EXPECT_EQ(Files("mail/bob").size(), 1u);

  // fetchmail's status 1 is "no new mail": the id was seen.
  ShellRun again = fetch("--keep --uidl");
  EXPECT_EQ(again.status, 1) << again.out;
  EXPECT_EQ(server.ReadFile("delivered.txt").find(body, server.ReadFile("delivered.txt").find(body) + 1),
            std::string::npos)
      << "delivered once only";

  ShellRun taken = fetch("--all --nokeep");
  ASSERT_EQ(taken.status, 0) << taken.out;
  std::string both = server.ReadFile("delivered.txt");
  std::size_t first = both.find(body);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(both.find(body, first + body.size()), std::string::npos) << both;
  Settle();
  EXPECT_TRUE(Files("mail/bob").empty());
}
