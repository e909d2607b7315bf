// Input that arrives while a login answer is held (the address is slowed by
// failed logins) stays bounded in the server's memory: the console stops
// reading once it holds enough lines, POP3 keeps its one line bound, WebMail
// drops what follows its request. Each connection is answered afterwards.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mail_fixture.h"

using namespace e2e;

namespace {

const std::string kPrompt = "\r\n> ";
constexpr char kSlowed[] = "127.0.0.7";

// A field of /proc/PID/status in KiB (VmRSS, VmHWM).
long StatusKiB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Reads what comes, in large pieces, until the connection falls quiet: the
// console has taken (and echoed) all of a flood.
void DrainUntilQuiet(Client& c) {
  while (!c.ReadFor(std::chrono::milliseconds(300)).empty()) {
  }
}

bool Readable(Client& c) {
  char byte;
  return ::recv(c.Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Sends `chunk` again and again without ever blocking, until `stop` holds
// or `budget` bytes are out; a full socket (the server reads no more) is
// waited out, not counted.
template <class Stop>
void Flood(Client& c, const std::string& chunk, std::size_t budget, Stop stop, bool paced) {
  int one = 1;
  ::setsockopt(c.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (std::size_t sent = 0; sent < budget && !stop();) {
    ssize_t n = ::send(c.Fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent += static_cast<std::size_t>(n);
    // Whole chunks only, so the flood ends with a whole line.
    if (n > 0 && static_cast<std::size_t>(n) < chunk.size()) c.Send(chunk.substr(static_cast<std::size_t>(n)));
    // Small pieces arrive as reads of their own, so each becomes a line the
    // console keeps; a full socket needs no hurry either.
    if (paced || n <= 0) std::this_thread::sleep_for(std::chrono::microseconds(n > 0 ? 100 : 2000));
  }
}

class HeldInput : public MailServerTest {
 protected:
  void SetUp() override {
    server.SeedSettings({"TelnetEnabled=TRUE", "TelnetPort=" + std::to_string(server.telnetPort), "WebMailEnabled=TRUE",
                         "WebMailPort=" + std::to_string(server.webmailPort)});
    server.WriteFile("domain.ini", "example.org\r\n");
    server.WriteFile("popusers.ini", AccountLine("admin", HashOf("Adm1n"), "TO") + AccountLine("bob", HashOf("B0b")),
                     0600);
    // Freed memory goes back at once, so the resident size shows what is held.
    const char* before = std::getenv("ASAN_OPTIONS");
    std::string saved = before ? before : "";
    ::setenv("ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=1", 1);
    bool started = server.Start();
    if (before) {
      ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
    ASSERT_TRUE(started);
  }

  Client OpenPop3() {
    Client c;
    EXPECT_TRUE(c.Connect(server.pop3Port, kSlowed));
    c.ReadLine();
    EXPECT_EQ(Say(c, "USER bob\r\n"), "+OK user accepted\r\n");
    return c;
  }
};

TEST_F(HeldInput, FloodsWhileALoginWaitsStayBoundedAndAreAnsweredAfter) {
  Client guesser = OpenPop3();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Say(guesser, "PASS guess\r\n"), "-ERR wrong password for this user\r\n");
    Say(guesser, "USER bob\r\n");
  }
  ASSERT_TRUE(server.WaitForLog(std::string("Logins from ") + kSlowed + " slowed"));
  // The high-water mark so far: the guesses' checks took their Argon2id
  // memory already, and the slowed answers below check one at a time.
  long base = StatusKiB(server.Pid(), "VmHWM");
  ASSERT_GT(base, 0);

  // Every attempt from the address is answered after the one before, each
  // wait twice the last (1, 2, 4, 8 s), so the consoles, last in line,
  // wait longest: long enough for an unbounded hold to grow well past the
  // bound below.
  Client pop3 = OpenPop3();
  pop3.Send("PASS guess\r\n");
  Client web;
  ASSERT_TRUE(web.Connect(server.webmailPort, kSlowed));
  web.Send("GET /bob HTTP/1.0\r\nAuthorization: Basic " + Base64("bob:B0b") + "\r\n");
  std::vector<Client> consoles(2);
  for (Client& c : consoles) {
    ASSERT_TRUE(c.Connect(server.telnetPort, kSlowed));
    c.ReadUntil("login:");
    c.Send("admin\r\n");
    c.ReadUntil("password:");
    c.Send("Adm1n\r\n");
  }

  const std::string noop = "NOOP\r\n";
  std::vector<std::thread> floods;
  floods.emplace_back([&] {
    Flood(
        pop3, noop, 4 << 20, [&] { return Readable(pop3); }, false);
  });
  // Stopped well before its answer: a close with unread bytes would be a reset.
  floods.emplace_back([&] {
    Flood(
        web, "X-Filler: " + std::string(500, 'f') + "\r\n", 1 << 20, [] { return false; }, false);
  });
  const std::string line = std::string(100, 'z') + "\r";
  for (Client& c : consoles) {
    floods.emplace_back([&] {
      Flood(
          c, line, 16 << 20, [&] { return Readable(c); }, true);
    });
  }
  for (std::thread& t : floods) t.join();

  // Each is answered, then serves a command as ever.
  EXPECT_EQ(pop3.ReadLine(std::chrono::seconds(60)), "-ERR wrong password for this user\r\n");
  pop3.Send("USER again\r\n");
  EXPECT_TRUE(pop3.ReadUntil("+OK user accepted\r\n", std::chrono::seconds(30)).ends_with("+OK user accepted\r\n"));
  EXPECT_TRUE(web.ReadToClose(std::chrono::seconds(60)).starts_with("HTTP/1.0 200 OK\r\n"));
  for (Client& c : consoles) {
    DrainUntilQuiet(c);
    c.Send("version\r\n");
    EXPECT_EQ(c.ReadUntil(kPrompt, std::chrono::seconds(30)), "version\r\nLarkpost version: 1.0.0.1\r\n" + kPrompt);
  }

  long peak = StatusKiB(server.Pid(), "VmHWM");
  // With the bound it grows by a few MB here; the consoles' held lines
  // alone took over 8 MB without it, and more the longer the wait.
  EXPECT_LT(peak - base, 8 * 1024) << "KiB resident at the start " << base << ", at the peak " << peak;
}

}  // namespace
