// Hostile input through the real binary, as one table: each row speaks to
// one service (bytes in one or several writes, the replies that must come
// back), and after every row the server must still run, serve a
// well-behaved client of that service, and have written nothing outside
// its own folder. The server folder lives in a folder of the test's own,
// beside a sentinel folder, so anything that escapes is seen there.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "mail_fixture.h"

using namespace e2e;
using namespace std::string_literals;

namespace {

enum class Service { Smtp, Pop3, WebMail, Daytime, Telnet };

const char* ServiceName(Service s) {
  switch (s) {
    case Service::Smtp: return "SMTP";
    case Service::Pop3: return "POP3";
    case Service::WebMail: return "WebMail";
    case Service::Daytime: return "Daytime";
    case Service::Telnet: return "Telnet";
  }
  return "?";
}

// How the bytes that come back after a write are judged.
enum class Expect {
  Reply,     // exactly `text` comes next; with an empty text, nothing does (the
             // server has read the write before the next step goes out)
  Closing,   // `text`, then the server closes the connection
  Response,  // everything up to the server's close: begins with the text
             // before kAnything in `text`, ends with the text after it
  Daytime,   // one date and time text, then the close
};
constexpr char kAnything = '\x01';

struct Step {
  std::string send;
  std::string text;
  Expect expect = Expect::Reply;
};
using Steps = std::vector<Step>;

class HostileInputs;
struct Row {
  std::string label;
  Service service;
  Steps steps;
  std::string from = "127.0.0.1";
  // A further check of what the row must leave behind.
  std::function<void(HostileInputs&)> holds = nullptr;
  // How the row's client leaves: QUIT or the like in the steps, a close, or a reset.
  bool reset = false;
};

const std::string kSmtpGreeting = "220 SMTP on Larkpost [1.0.0.1] .\r\n";
const std::string kPop3Greeting = "+OK POP3 on Larkpost [1.0.0.1] . \r\n";
const std::string kTelnetGreeting =
    std::string("\xff\xfb\x01\xff\xfb\x03") + "Larkpost [1.0.0.1] Telnet Server ready.\r\nlogin:";
const std::string kEnterData = "354 Enter your data, end with <crlf>.<crlf>\r\n";
const std::string kUnknown500 = "500 Command not recognized\r\n";
const std::string kRelayDenied = "550 Relaying denied\r\n";
// A control byte in an address, which would reach the relay's own commands.
const std::string kControlBytes = "501 5.5.2 Syntax error: control character in command\r\n";
const std::string kPop3Unknown = "-ERR unknown command\r\n";
const std::string kBobCredentials = "Ym9iOnNlY3JldA==";  // bob:secret

// Bob's mailbox: three small messages, none of which any row may remove.
const std::vector<std::pair<std::string, std::string>> kBobMessages = {
    {"20200101000000001_0001.in", "Subject: one\r\n\r\nfirst\r\n.\r\n"},
    {"20200101000000002_0002.in", "Subject: two\r\n\r\nsecond\r\n.\r\n"},
    {"20200101000000003_0003.in", "Subject: three\r\n\r\nthird\r\n.\r\n"},
};
std::string Octets(const std::string& wire) { return "+OK " + std::to_string(Stored(wire).size()) + " octets\r\n"; }

// Numbers at and beyond the limits of 32 and 64 bits, and forms that wrap
// to message 1 if cut to 32 or 64 bits.
const std::vector<std::string> kHostileNumbers = {"0",
                                                  "-1",
                                                  "2147483647",
                                                  "2147483648",
                                                  "4294967296",
                                                  "4294967297",
                                                  "-4294967295",
                                                  "-2147483648",
                                                  "-2147483649",
                                                  "18446744073709551617",
                                                  " 2147483648",
                                                  std::string(100, '9'),
                                                  "-" + std::string(100, '9'),
                                                  std::string(30, '0') + "4294967297"};

// The server's copy of its receive queue for one of our connections, from
// the kernel's tables (an IPv4 client of a dual-stack listener is listed
// under tcp6): -1 when the server's side no longer reads, that is, it is
// gone or has sent its FIN. Only a connection in ESTABLISHED or CLOSE_WAIT
// counts: an older connection of the same two ports may still be listed in
// TIME_WAIT beside it.
long ServerReceiveQueue(int server_port, int client_port) {
  constexpr unsigned kEstablished = 0x01, kCloseWait = 0x08;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      unsigned local_port = 0, remote_port = 0, state = 0;
      unsigned long tx = 0, rx = 0;
      if (std::sscanf(line.c_str(), " %*d: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%x %x %lx:%lx", &local_port, &remote_port,
                      &state, &tx, &rx) == 5 &&
          static_cast<int>(local_port) == server_port && static_cast<int>(remote_port) == client_port &&
          (state == kEstablished || state == kCloseWait)) {
        return static_cast<long>(rx);
      }
    }
  }
  return -1;
}

// Bytes this side sent that the peer's kernel has not acknowledged yet.
int Unacknowledged(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

// True once the server has read all that the client sent; false when it
// has not within the time. The bytes are first seen to reach the server's
// kernel (acknowledged, or waiting in its receive queue), since a segment
// still on its way shows as an empty queue too.
bool ServerReadAll(int server_port, const Client& c, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool arrived = false;
  for (;;) {
    long queued = ServerReceiveQueue(server_port, c.LocalPort());
    if (queued < 0) return true;  // the server has closed the connection
    arrived = arrived || queued > 0 || Unacknowledged(c.Fd()) == 0;
    if (arrived && queued == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "server's receive queue %ld, unacknowledged here %d\n", queued, Unacknowledged(c.Fd()));
      return false;
    }
    std::this_thread::sleep_for(200us);
  }
}

// Every path under a folder, relative to it, the folder `skip` left out.
std::set<std::string> Tree(const std::filesystem::path& top, const std::filesystem::path& skip) {
  std::set<std::string> paths;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    paths.insert(std::filesystem::relative(it->path(), top).string());
  }
  return paths;
}

struct Parent {
  std::string dir;
  Parent() {
    char templ[] = "/tmp/larkpost-hostile-XXXXXX";
    dir = ::mkdtemp(templ);
    std::filesystem::create_directories(dir + "/outside");
    std::ofstream(dir + "/outside/sentinel") << "untouched\n";
  }
  ~Parent() {
    if (std::getenv("LARKPOST_KEEP_TEST_DIRS") != nullptr) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

class HostileInputs : public ::testing::Test {
 public:
  Parent parent;
  ServerProcess server{parent.dir};

  std::string Outside() const { return parent.dir + "/outside"; }

  void StartServer() {
    server.SeedSettings({"WebMailEnabled=TRUE", "WebMailPort=" + std::to_string(server.webmailPort),
                         "TelnetEnabled=TRUE", "TelnetPort=" + std::to_string(server.telnetPort),
                         "RelayNetworks=127.0.0.1/32"});
    server.WriteFile("domain.ini", "example.org\r\nmail.example.org\r\n");
    std::string hash = HashOf("secret");
    server.WriteFile("popusers.ini",
                     AccountLine("bob", hash) + AccountLine("carol", hash) + AccountLine("alice", hash) +
                         AccountLine("dave", hash),
                     0600);
    for (const auto& [name, wire] : kBobMessages) server.WriteFile("mail/bob/" + name, Stored(wire));
    // Dave's mailbox: a long message first, for transfers cut short, then
    // enough small ones that a listing is far longer than its command.
    std::string line(76, 'l');
    std::string big = "Subject: big\r\n\r\n";
    while (big.size() < 2 * 1024 * 1024) big += line + "\r\n";
    server.WriteFile("mail/dave/20200101000000000_0000.in", Stored(big + ".\r\n"));
    for (int i = 1; i <= 1000; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "20200102000000%03d_%04d.in", i, i);
      server.WriteFile("mail/dave/"s + name, Stored("Subject: small\r\n\r\nx\r\n.\r\n"));
    }
    ASSERT_TRUE(server.Start());
    before_ = Tree(parent.dir, server.Dir());
  }

  int PortOf(Service s) const {
    switch (s) {
      case Service::Smtp: return server.smtpPort;
      case Service::Pop3: return server.pop3Port;
      case Service::WebMail: return server.webmailPort;
      case Service::Daytime: return server.daytimePort;
      case Service::Telnet: return server.telnetPort;
    }
    return 0;
  }

  std::vector<std::string> Mailbox(const std::string& user) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(server.Path("mail/" + user), ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The messages a row delivered to a mailbox.
  std::vector<std::string> NewIn(const std::string& user) const {
    std::vector<std::string> now = Mailbox(user), added;
    const std::vector<std::string>& was = mailboxesBefore_.at(user);
    std::set_difference(now.begin(), now.end(), was.begin(), was.end(), std::back_inserter(added));
    return added;
  }
  void ExpectDelivered(const std::string& user, const std::string& wire) {
    std::vector<std::string> added = NewIn(user);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(WithoutReceived(server.ReadFile("mail/" + user + "/" + added[0])), Stored(wire));
  }

  // Waits until the server has read everything this client sent.
  void WaitUntilRead(Service s, const Client& c) {
    EXPECT_TRUE(ServerReadAll(PortOf(s), c)) << "the server did not read what was sent";
  }

  template <class Pred>
  static bool Eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  void RunSteps(Service service, Client& c, const Steps& steps) {
    int failures = FailureCount();
    for (const Step& step : steps) {
      SCOPED_TRACE("sent " + ::testing::PrintToString(step.send.substr(0, 80)));
      if (!step.send.empty()) c.Send(step.send);
      switch (step.expect) {
        case Expect::Reply:
          if (step.text.empty()) {
            WaitUntilRead(service, c);
          } else {
            EXPECT_EQ(c.Read(step.text.size()), step.text);
          }
          break;
        case Expect::Closing:
          EXPECT_EQ(c.Read(step.text.size()), step.text);
          EXPECT_EQ(c.ReadToClose(), "");
          EXPECT_TRUE(c.PeerClosed());
          break;
        case Expect::Response: {
          std::string got = c.ReadToClose();
          EXPECT_TRUE(c.PeerClosed());
          std::size_t mark = step.text.find(kAnything);
          std::string head = step.text.substr(0, mark);
          std::string tail = mark == std::string::npos ? "" : step.text.substr(mark + 1);
          EXPECT_TRUE(got.starts_with(head) && got.ends_with(tail) && got.size() >= head.size() + tail.size())
              << ::testing::PrintToString(got.substr(0, 400));
          break;
        }
        case Expect::Daytime: {
          std::string got = c.ReadToClose();
          EXPECT_TRUE(std::regex_match(got, std::regex(R"(\d\d/\d\d/\d{4} -\d\d:\d\d:\d\d)"))) << got;
          break;
        }
      }
      if (FailureCount() > failures) return;  // the steps after a wrong reply say nothing more
    }
  }
  static int FailureCount() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }

  void Run(const Row& row) {
    SCOPED_TRACE(std::string(ServiceName(row.service)) + " row: " + row.label);
    for (const char* user : {"bob", "carol", "alice", "dave"}) mailboxesBefore_[user] = Mailbox(user);
    {
      Client c;
      ASSERT_TRUE(c.Connect(PortOf(row.service), From(row)));
      const std::string* greeting = row.service == Service::Smtp     ? &kSmtpGreeting
                                    : row.service == Service::Pop3   ? &kPop3Greeting
                                    : row.service == Service::Telnet ? &kTelnetGreeting
                                                                     : nullptr;
      if (greeting != nullptr) {
        ASSERT_EQ(c.Read(greeting->size()), *greeting);
      }
      RunSteps(row.service, c, row.steps);
      if (row.reset) c.Reset();
    }
    if (row.holds) row.holds(*this);
    ExpectHealthy(row.service);
  }

  // The checks after every row.
  void ExpectHealthy(Service service) {
    int status = 0;
    ASSERT_EQ(::waitpid(server.Pid(), &status, WNOHANG), 0) << "the server is gone";
    ServeWellBehaved(service);
    EXPECT_EQ(Tree(parent.dir, server.Dir()), before_) << "something was written outside the server folder";
    std::ifstream sentinel(Outside() + "/sentinel");
    std::string text;
    std::getline(sentinel, text);
    EXPECT_EQ(text, "untouched");
    for (const auto& [name, wire] : kBobMessages) {
      EXPECT_EQ(server.ReadFile("mail/bob/" + name), Stored(wire)) << name;
    }
    // A message whose envelope kept a remote recipient is rewritten for the
    // relay with a raised pass count; none may be.
    for (const auto& e : std::filesystem::directory_iterator(server.Path("mail"))) {
      if (e.path().extension() != ".mhd") continue;
      std::string envelope = server.ReadFile("mail/" + e.path().filename().string());
      if (envelope.empty() && !std::filesystem::exists(e.path())) continue;  // routed and removed meanwhile
      EXPECT_TRUE(envelope.starts_with("1\r")) << "queued for the relay: " << envelope;
    }
  }

  // Failed logins slow down further logins from their address, and many
  // rows fail on purpose: each login row, and each client that checks the
  // server afterwards, comes from an address of its own. The address only
  // matters to SMTP, whose relay check trusts 127.0.0.1.
  std::string FreshAddress() {
    ++addresses_;
    return "127.0." + std::to_string(10 + addresses_ / 250) + "." + std::to_string(1 + addresses_ % 250);
  }
  std::string From(const Row& row) {
    return row.service == Service::Smtp || row.from != "127.0.0.1" ? row.from : FreshAddress();
  }

  void ServeWellBehaved(Service service) {
    SCOPED_TRACE("the well-behaved client that follows");
    Client c;
    ASSERT_TRUE(service == Service::Smtp ? c.Connect(PortOf(service)) : c.Connect(PortOf(service), FreshAddress()));
    switch (service) {
      case Service::Smtp: {
        std::size_t before = Mailbox("alice").size();
        ASSERT_EQ(c.Read(kSmtpGreeting.size()), kSmtpGreeting);
        RunSteps(service, c,
                 {{"HELO client.test\r\n", "250 HELO\r\n"},
                  {"MAIL FROM:<a@example.org>\r\n", "250 OK\r\n"},
                  {"RCPT TO:<alice@example.org>\r\n", "250 OK\r\n"},
                  {"DATA\r\n", kEnterData},
                  {"Subject: fine\r\n\r\nstill here\r\n.\r\n", "250 OK\r\n"},
                  {"QUIT\r\n", "221 Closing connection\r\n", Expect::Closing}});
        EXPECT_EQ(Mailbox("alice").size(), before + 1);
        break;
      }
      case Service::Pop3: {
        ASSERT_EQ(c.Read(kPop3Greeting.size()), kPop3Greeting);
        // Rows deliver to bob too; his seeded messages come first by name.
        std::uintmax_t total = 0;
        std::vector<std::string> box = Mailbox("bob");
        for (const std::string& name : box) total += std::filesystem::file_size(server.Path("mail/bob/" + name));
        const std::string& first = kBobMessages[0].second;
        RunSteps(service, c,
                 {{"USER bob\r\n", "+OK user accepted\r\n"},
                  {"PASS secret\r\n", "+OK welcome\r\n"},
                  {"STAT\r\n", "+OK " + std::to_string(box.size()) + " " + std::to_string(total) + "\r\n"},
                  {"RETR 1\r\n", Octets(first) + first},
                  {"QUIT\r\n", "+OK closing connection\r\n", Expect::Closing}});
        break;
      }
      case Service::WebMail:
        RunSteps(service, c,
                 {{"GET /bob HTTP/1.0\r\nAuthorization: Basic " + kBobCredentials + "\r\n\r\n",
                   "HTTP/1.0 200 OK\r\n"s + kAnything + "<body></html>\r\n", Expect::Response}});
        break;
      case Service::Daytime: RunSteps(service, c, {{"", "", Expect::Daytime}}); break;
      case Service::Telnet: EXPECT_EQ(c.Read(kTelnetGreeting.size()), kTelnetGreeting); break;
    }
  }

 private:
  std::set<std::string> before_;
  std::map<std::string, std::vector<std::string>> mailboxesBefore_;
  int addresses_ = 0;
};

Steps operator+(Steps a, const Steps& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Steps kPop3Login = {{"USER bob\r\n", "+OK user accepted\r\n"}, {"PASS secret\r\n", "+OK welcome\r\n"}};
const Steps kSmtpQuit = {{"QUIT\r\n", "221 Closing connection\r\n", Expect::Closing}};
const Steps kPop3Quit = {{"QUIT\r\n", "+OK closing connection\r\n", Expect::Closing}};
Steps EnvelopeFor(const std::string& recipient) {
  return {{"HELO x\r\n", "250 HELO\r\n"},
          {"MAIL FROM:<a@example.org>\r\n", "250 OK\r\n"},
          {"RCPT TO:<" + recipient + ">\r\n", "250 OK\r\n"},
          {"DATA\r\n", kEnterData}};
}
// The data of one message in one write, then its end.
Steps DataRow(const std::string& body) { return {{body + ".\r\n", "250 OK\r\n"}}; }

std::string WebGet(const std::string& path, const std::string& credentials = kBobCredentials) {
  return "GET " + path + " HTTP/1.0\r\nAuthorization: Basic " + credentials + "\r\n\r\n";
}
const std::string kUnauthorized = "HTTP/1.0 401 Unauthorized\r\n"s + kAnything + "</html>";
const std::string kBadRequest = "HTTP/1.0 400 Bad request\r\n"s + kAnything + "</html>";
const std::string kNotFound = "HTTP/1.0 200 OK\r\n"s + kAnything + "Mail not found";

// A client that sends listing commands and never reads its replies: the
// server stops reading from it once the replies it holds for it pass a
// bound, instead of holding ever more of them.
void NonReaderIsThrottled(HostileInputs& t) {
  Client c;
  int small = 2048;
  ASSERT_TRUE(c.Connect(t.server.pop3Port));
  // The kernel's buffer for the replies stays small.
  ::setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(c.Read(kPop3Greeting.size()), kPop3Greeting);
  c.Send("USER dave\r\n");
  ASSERT_EQ(c.ReadLine(), "+OK user accepted\r\n");
  c.Send("PASS secret\r\n");
  ASSERT_EQ(c.ReadLine(), "+OK welcome\r\n");
  // Each LIST reply is about 10 KB; 4,000 of them would be 40 MB held.
  int sent = 0;
  bool stopped = false;
  for (; sent < 4000 && !stopped; ++sent) {
    c.Send("LIST\r\n");
    stopped = !ServerReadAll(t.server.pop3Port, c, 500ms);
  }
  EXPECT_TRUE(stopped) << "the server read " << sent << " listing commands whose replies nobody read";
}

// Many POP3 clients and then one SMTP client connect while the server is
// stopped, so all of them wait to be accepted at once: the SMTP client is
// served among the first, not after every POP3 client.
void NoPortHoldsUpAnother(HostileInputs& t) {
  constexpr int kWaiting = 200;
  std::size_t logged = t.server.Log().size();
  ASSERT_EQ(::kill(t.server.Pid(), SIGSTOP), 0);
  std::vector<Client> pop3(kWaiting);
  Client smtp;
  bool connected = std::all_of(pop3.begin(), pop3.end(), [&](Client& c) { return c.Connect(t.server.pop3Port); }) &&
                   smtp.Connect(t.server.smtpPort);
  ::kill(t.server.Pid(), SIGCONT);
  ASSERT_TRUE(connected);
  EXPECT_EQ(smtp.Read(kSmtpGreeting.size()), kSmtpGreeting);
  for (Client& c : pop3) EXPECT_EQ(c.Read(kPop3Greeting.size()), kPop3Greeting);
  std::string smtp_line = "on port " + std::to_string(smtp.LocalPort()) + " (Smtp)";
  ASSERT_TRUE(t.server.WaitForLog(smtp_line));
  std::vector<std::string> log = t.server.Log();
  int pop3_first = 0;
  for (std::size_t i = logged; i < log.size() && log[i].find(smtp_line) == std::string::npos; ++i) {
    if (log[i].starts_with("IP ") && log[i].ends_with(" (Pop3)")) ++pop3_first;
  }
  EXPECT_LT(pop3_first, kWaiting / 2) << "POP3 clients accepted before the SMTP client";
}

std::vector<Row> Rows(const std::string& outside) {
  std::vector<Row> rows;
  auto add = [&rows](Row row) { rows.push_back(std::move(row)); };

  // --- over-long lines, NUL and 8-bit bytes, on every service
  const std::string k241 = "NOOP " + std::string(234, 'x') + "\r\n";
  const std::string k240 = "NOOP " + std::string(233, 'x') + "\r\n";
  add({"command line of 240 bytes is taken", Service::Smtp, Steps{{k240, "220 OK\r\n"}} + kSmtpQuit});
  add({"command line of 241 bytes is dropped", Service::Smtp,
       Steps{{k241, ""}, {"NOOP\r\n", "220 OK\r\n"}} + kSmtpQuit});
  // Lengths whose last kilobyte read still holds more than 240 bytes: the
  // line end then comes in a read that is dropped whole.
  add({"8 KiB line in one write", Service::Smtp,
       Steps{{"HELO " + std::string(8692, 'h') + "\r\n", ""}, {"NOOP\r\n", "220 OK\r\n"}} + kSmtpQuit});
  add({"over-long line over three writes", Service::Smtp,
       Steps{{"MAIL FROM:<" + std::string(200, 'a'), ""},
             {std::string(200, 'b'), ""},
             {"@remote.test>\r\n", kUnknown500},  // what follows the dropped part is a line of its own
             {"NOOP\r\n", "220 OK\r\n"}} +
           kSmtpQuit});
  add({"NUL bytes in commands", Service::Smtp,
       Steps{{"NO\0OP\r\n"s, kUnknown500}, {"NOOP\0\0\r\n"s, "220 OK\r\n"}, {"HELO \0\r\n"s, "250 HELO\r\n"}} +
           kSmtpQuit});
  add({"8-bit bytes in commands", Service::Smtp,
       Steps{{"HELO \xff\xfe\x80\r\n", "250 HELO\r\n"}, {"\xc8\xc5LO x\r\n", kUnknown500}} + kSmtpQuit});
  // A control byte in an address could end a relayed command early: refused;
  // 8-bit bytes there, and NUL in the data, go through.
  add({"NUL and 8-bit bytes in the envelope", Service::Smtp,
       Steps{{"MAIL FROM:<a\0\xff@example.org>\r\n"s, kControlBytes},
             {"MAIL FROM:<a\xff@example.org>\r\n"s, "250 OK\r\n"},
             {"RCPT TO:<carol@example.org>\r\n", "250 OK\r\n"},
             {"DATA\r\n", kEnterData}} +
           DataRow("Subject: \xe9t\xe9\r\n\r\nnul \0 and \xff\xfe\r\n"s) + kSmtpQuit,
       "127.0.0.1", [](HostileInputs& t) {
         t.ExpectDelivered("carol", "Subject: \xe9t\xe9\r\n\r\nnul \0 and \xff\xfe\r\n.\r\n"s);
       }});
  add({"one byte at a time is refused", Service::Smtp, Steps{{"H", "221 Closing connection\r\n", Expect::Closing}}});
  add({"stops in mid-line and leaves", Service::Smtp, Steps{{"MAIL FROM:<a@exa", ""}}});
  add({"stops in mid-line and resets", Service::Smtp, Steps{{"RCPT TO:<bob@exa", ""}}, "127.0.0.1", nullptr, true});

  add({"POP3 line of 241 bytes is dropped", Service::Pop3,
       Steps{{"NOOP " + std::string(234, 'x') + "\r\n", ""}, {"NOOP\r\n", "+OK\r\n"}} + kPop3Quit});
  add({"POP3 8 KiB line", Service::Pop3,
       Steps{{"USER " + std::string(8692, 'u') + "\r\n", ""}, {"NOOP\r\n", "+OK\r\n"}} + kPop3Quit});
  add({"POP3 over-long line over writes", Service::Pop3,
       Steps{{"PASS " + std::string(200, 'p'), ""}, {std::string(100, 'p') + "\r\n", ""}, {"NOOP\r\n", "+OK\r\n"}} +
           kPop3Quit});
  add({"POP3 NUL and 8-bit bytes", Service::Pop3,
       Steps{{"NO\0OP\r\n"s, kPop3Unknown},
             {"USER b\0b\r\n"s, "+OK user accepted\r\n"},
             {"PASS secret\r\n", "-ERR invalid username\r\n"},
             {"USER b\xf6\x62\r\n", "+OK user accepted\r\n"},
             {"PASS \xff\0\r\n"s, "-ERR invalid username\r\n"}} +
           kPop3Quit});
  add({"POP3 one byte", Service::Pop3, Steps{{"U", "221 Closing connection\r\n", Expect::Closing}}});
  add({"POP3 stops in mid-line", Service::Pop3, kPop3Login + Steps{{"RETR", ""}}, "127.0.0.1", nullptr, true});

  add({"Telnet 8 KiB line, NUL and 8-bit", Service::Telnet,
       Steps{{std::string(8192, 't') + "\r\n", ""}, {"a\0b\xff\xfe\r\n"s, ""}}});

  add({"Daytime input before the answer", Service::Daytime,
       Steps{{std::string(8192, 'd') + "\0\xff\r\n"s, "", Expect::Daytime}}});
  add({"Daytime client resets", Service::Daytime, Steps{{"x\r\n", "", Expect::Daytime}}, "127.0.0.1", nullptr, true});

  // --- numbers at and beyond the 32-bit limits in every numeric argument
  const std::string& first = kBobMessages[0].second;
  for (const std::string& n : kHostileNumbers) {
    add({"numbers " + n.substr(0, 24), Service::Pop3,
         kPop3Login +
             Steps{{"RETR " + n + "\r\n", "-ERR no data found\r\n"},
                   {"DELE " + n + "\r\n", "-ERR nothing to delete\r\n"},
                   {"LIST " + n + "\r\n", "-ERR message not found\r\n"},
                   {"TOP " + n + " 1\r\n", "-ERR No data found\r\n"},
                   {"TOP " + n + " " + n + "\r\n", "-ERR No data found\r\n"}} +
             kPop3Quit});
    add({"user and password " + n.substr(0, 24), Service::Pop3,
         Steps{{"USER " + n + "\r\n", "+OK user accepted\r\n"},
               {"PASS " + n + "\r\n", "-ERR invalid username\r\n"},
               {"USER bob\r\n", "+OK user accepted\r\n"},
               {"PASS " + n + "\r\n", "-ERR wrong password for this user\r\n"}} +
             kPop3Quit});
    // In a WebMail path the number is the text after the last '-', so
    // "-1" names message 1; a blank ends the path.
    if (n == "-1" || n.starts_with(" ")) continue;
    add({"WebMail message " + n.substr(0, 24), Service::WebMail,
         Steps{{WebGet("/bob/read-" + n + ".cgi"), kNotFound, Expect::Response}}});
    add({"WebMail deletion " + n.substr(0, 24), Service::WebMail,
         Steps{{WebGet("/bob/dele-" + n + ".cgi"), kNotFound, Expect::Response}}});
  }
  // A line count beyond the limits is taken as the largest count: the
  // whole message, which ends with its own "." line.
  auto top = [&first](const std::string& count, const std::string& shows, const std::string& text) {
    return Steps{{"TOP 1 " + count + "\r\n", "+OK showing " + shows + " lines\r\n" + text}};
  };
  add({"TOP line counts", Service::Pop3,
       kPop3Login + top("0", "10", first) + top("-1", "1", "Subject: one\r\n.\r\n") +
           top("2147483647", "2147483647", first) + top("2147483648", "2147483647", first) +
           top("4294967297", "2147483647", first) + top("-2147483648", "2147483647", first) +
           top("-2147483649", "2147483647", first) + top(std::string(200, '9'), "2147483647", first) + kPop3Quit});

  // --- path characters in every name that can reach a path
  const std::vector<std::string> kPathNames = {"..",     ".",          "../x",         "..\\x", "../../outside/x",
                                               "%2e%2e", "%2e%2e%2fx", outside + "/x", "x\0y"s, "x/../../x"};
  for (const std::string& name : kPathNames) {
    std::string shown = ::testing::PrintToString(name);
    add({"POP3 login name " + shown, Service::Pop3,
         Steps{{"USER " + name + "\r\n", "+OK user accepted\r\n"},
               {"PASS secret\r\n", "-ERR invalid username\r\n"},
               {"STAT\r\n", kPop3Unknown},
               {"LIST\r\n", kPop3Unknown}} +
             kPop3Quit});
    // A recipient at a served host whose name is no plain folder name is
    // kept in mail/unknown/, never filed by its name.
    // A name with a control byte is refused as an address at once.
    if (name.find('\0') != std::string::npos) {
      add({"SMTP recipient " + shown, Service::Smtp,
           Steps{{"HELO x\r\n", "250 HELO\r\n"},
                 {"MAIL FROM:<a@example.org>\r\n", "250 OK\r\n"},
                 {"RCPT TO:<" + name + "@example.org>\r\n", kControlBytes}} +
               kSmtpQuit});
      add({"SMTP sender " + shown, Service::Smtp, Steps{{"MAIL FROM:<" + name + ">\r\n", kControlBytes}} + kSmtpQuit});
    } else {
      add({"SMTP recipient " + shown, Service::Smtp,
           EnvelopeFor(name + "@example.org") + DataRow("Subject: path\r\n\r\nx\r\n") + kSmtpQuit, "127.0.0.1",
           [](HostileInputs& t) { EXPECT_TRUE(t.NewIn("bob").empty()); }});
      add({"SMTP sender " + shown, Service::Smtp,
           Steps{{"MAIL FROM:<" + name + ">\r\n", "250 OK\r\n"},
                 {"RCPT TO:<carol@example.org>\r\n", "250 OK\r\n"},
                 {"DATA\r\n", kEnterData}} +
               DataRow("Subject: s\r\n\r\nx\r\n") + kSmtpQuit});
    }
    add({"WebMail path " + shown, Service::WebMail, Steps{{WebGet("/" + name), kUnauthorized, Expect::Response}}});
    add({"WebMail credentials of " + shown, Service::WebMail,
         Steps{{WebGet("/" + name, "Li4vLi4vb3V0c2lkZS94OnNlY3JldA=="), kUnauthorized,
                Expect::Response}}});  // ../../outside/x:secret
  }
  add({"WebMail message number with path characters", Service::WebMail,
       Steps{{WebGet("/bob/read-..%2f..%2f1.cgi"), kNotFound, Expect::Response}}});
  add({"WebMail action with .. in it", Service::WebMail,
       Steps{{WebGet("/bob/read-1.cgi/../../../outside/sentinel"), kUnauthorized, Expect::Response}}});
  add({"WebMail deletion through ..", Service::WebMail,
       Steps{{WebGet("/bob/../carol/dele-1.cgi"), kUnauthorized, Expect::Response}}});

  // --- WebMail request lines with huge words, requests over several writes
  add({"huge path", Service::WebMail, Steps{{WebGet("/" + std::string(5000, 'p')), kUnauthorized, Expect::Response}}});
  add({"huge method", Service::WebMail,
       Steps{{std::string(300, 'G') + " /bob HTTP/1.0\r\n\r\n", kBadRequest, Expect::Response}}});
  add({"huge version", Service::WebMail,
       Steps{{"GET / " + std::string(300, 'V') + "\r\n\r\n", "HTTP/1.0 200 OK\r\n", Expect::Response}}});
  add({"request line of 8 KiB without a line end", Service::WebMail,
       Steps{{"GET /bob/" + std::string(8192, 'w'), kUnauthorized, Expect::Response}}});
  add({"empty request", Service::WebMail, Steps{{"\r\n\r\n", kBadRequest, Expect::Response}}});
  add({"NUL and 8-bit bytes in the request line", Service::WebMail,
       Steps{{"GET /b\0b\xff HTTP/1.0\r\n\r\n"s, kUnauthorized, Expect::Response}}});
  add({"request in two writes: the first is the request", Service::WebMail,
       Steps{{"GET /bob HTTP/1.0\r\n", kUnauthorized, Expect::Response},
             {"Authorization: Basic " + kBobCredentials + "\r\n\r\n", "", Expect::Reply}}});

  // --- malformed Base64 in Authorization
  struct Credentials {
    std::string text;
    bool opens;
  };
  const Credentials kCredentials[] = {
      {"!!!!", false},
      {"====", false},
      {"Ym9iOnNlY3JldA", true},         // padding left off
      {"Ym9i\x01OnNl*Y3JldA==", true},  // characters outside the alphabet are skipped
      {"Ym9iOnNlY3JldA==Ym9iOnNlY3JldA==", false},
      {std::string(3000, 'A'), false},  // more than the decoder keeps
      {"Ym9i", false},                  // "bob", no password
      {"Ym9iOnNlY3JldABqdW5r", false},  // "bob:secret", NUL, "junk"
      {"Ym9iOnNlY3JldA0KeHg=", true},   // "bob:secret", CR LF, "xx": cut at the line end
      {"=Ym9iOnNlY3JldA", true},
      {"Y", false},
      {"", false},
  };
  for (const Credentials& c : kCredentials) {
    add({"Base64 " + ::testing::PrintToString(c.text.substr(0, 40)), Service::WebMail,
         Steps{{WebGet("/bob", c.text), c.opens ? "HTTP/1.0 200 OK\r\n"s + kAnything + "</html>\r\n" : kUnauthorized,
                Expect::Response}}});
  }
  add({"other scheme", Service::WebMail,
       Steps{{"GET /bob HTTP/1.0\r\nAuthorization: Digest " + kBobCredentials + "\r\n\r\n", kUnauthorized,
              Expect::Response}}});

  // --- end-of-data look-alikes must not end the data
  const std::string kLookAlikes =
      "Subject: look-alikes\r\n\r\na\n.\nb\r\n.\nc\n.\r\nd\r.\re\r\n.\rf\r\n..\r\ng\r\n. \r\nh\r\n\0.\r\ni\r\n.\0\r\nend\r\n"s;
  add({"look-alikes in one write", Service::Smtp, EnvelopeFor("carol@example.org") + DataRow(kLookAlikes) + kSmtpQuit,
       "127.0.0.1", [kLookAlikes](HostileInputs& t) { t.ExpectDelivered("carol", kLookAlikes + ".\r\n"); }});
  add({"look-alikes and the end, a few bytes per write", Service::Smtp,
       EnvelopeFor("carol@example.org") +
           Steps{{"Subject: split\r\n\r\nx\r", ""},
                 {"\n.", ""},
                 {"\n", ""},
                 {"y\r\n.", ""},
                 {"\r", ""},
                 {"\r\n", ""},
                 {"z", ""},
                 {"\r", ""},
                 {"\n", ""},
                 {".", ""},
                 {"\r", ""},
                 {"\n", "250 OK\r\n"}} +
           kSmtpQuit,
       "127.0.0.1",
       [](HostileInputs& t) { t.ExpectDelivered("carol", "Subject: split\r\n\r\nx\r\n.\ny\r\n.\r\r\nz\r\n.\r\n"); }});
  add({"a lone end line first, then QUIT inside the data", Service::Smtp,
       EnvelopeFor("carol@example.org") + Steps{{".\r\n", ""}, {"QUIT\r\n", ""}, {"\r\n.\r\n", "250 OK\r\n"}} +
           kSmtpQuit,
       "127.0.0.1", [](HostileInputs& t) { t.ExpectDelivered("carol", ".\r\nQUIT\r\n\r\n.\r\n"); }});
  add({"over-long data lines are data", Service::Smtp,
       EnvelopeFor("carol@example.org") + DataRow("Subject: long\r\n\r\n" + std::string(8000, 'L') + "\r\n") +
           kSmtpQuit,
       "127.0.0.1", [](HostileInputs& t) {
         t.ExpectDelivered("carol", "Subject: long\r\n\r\n" + std::string(8000, 'L') + "\r\n.\r\n");
       }});
  // Clients that leave in the middle of the data or of a transfer.
  add({"drops the connection in mid-DATA", Service::Smtp,
       EnvelopeFor("carol@example.org") + Steps{{"Subject: cut\r\n\r\nhalf a mess", ""}}, "127.0.0.1",
       [](HostileInputs& t) { EXPECT_TRUE(t.NewIn("carol").empty()); }});
  add({"resets in mid-DATA", Service::Smtp, EnvelopeFor("carol@example.org") + Steps{{"Subject: cut\r\n\r\nhalf", ""}},
       "127.0.0.1", [](HostileInputs& t) { EXPECT_TRUE(t.NewIn("carol").empty()); }, true});
  const Steps kDaveLogin = {{"USER dave\r\n", "+OK user accepted\r\n"}, {"PASS secret\r\n", "+OK welcome\r\n"}};
  add({"resets in mid-RETR", Service::Pop3, kDaveLogin + Steps{{"RETR 1\r\n", "+OK "}}, "127.0.0.1", nullptr, true});
  add({"leaves in mid-RETR", Service::Pop3, kDaveLogin + Steps{{"RETR 1\r\n", "+OK "}}});
  add({"leaves in mid-TOP", Service::Pop3, kDaveLogin + Steps{{"TOP 1 100000\r\n", "+OK showing 100000 lines\r\n"}},
       "127.0.0.1", nullptr, true});
  add({"WebMail reader leaves in mid-message", Service::WebMail,
       Steps{{WebGet("/dave/read-1.cgi", "ZGF2ZTpzZWNyZXQ="), "", Expect::Reply}}, "127.0.0.1", nullptr, true});

  // --- every way to put a remote recipient into the envelope from an
  // untrusted address (127.0.0.5 is outside RelayNetworks)
  const std::string kUntrusted = "127.0.0.5";
  const Steps kMail = {{"HELO x\r\n", "250 HELO\r\n"}, {"MAIL FROM:<a@example.org>\r\n", "250 OK\r\n"}};
  // The transaction still open after the attempt is ended and routed: an
  // accepted remote line would then be queued for the relay.
  const Steps kFinish = Steps{{"RCPT TO:<bob@example.org>\r\n", "250 OK\r\n"}, {"DATA\r\n", kEnterData}} +
                        DataRow("Subject: r\r\n\r\nx\r\n") + kSmtpQuit;
  const std::vector<std::string> kRemoteLines = {
      "RCPT TO:<far@remote.test>\r\n",
      "rcpt to:<far@remote.test>\n",
      "RCPT TO:far@remote.test\r\n",
      "RCPT TO:<far@remote.test\r\n",
      "RCPT TO:<@example.org:far@remote.test>\r\n",
      "RCPT TO:<far@[127.0.0.2]>\r\n",
      "RCPT TO:<far@example.org.>\r\n",
      "RCPT TO:<far@remote.t\xe9st>\r\n",
      "RCPT TO:<bob@example.org>@remote.test>\r\n",
      "RCPT TO:<bob@example.org>\r\nRCPT TO:<far@remote.test>\r\n",
      "RCPT TO:<bob@example.org>\r\n\r\n",
      "RCPT TO:<far@remote.test> NOTIFY=NEVER <bob@example.org\r\n",
  };
  for (const std::string& line : kRemoteLines) {
    add({"relay " + ::testing::PrintToString(line), Service::Smtp, kMail + Steps{{line, kRelayDenied}} + kFinish,
         kUntrusted});
  }
  add({"relay: recipient in the MAIL FROM write", Service::Smtp,
       Steps{{"MAIL FROM:<a@example.org>\r\nRCPT TO:<far@remote.test>\r\n", kRelayDenied},
             {"MAIL FROM:<a@example.org>\r\n", "250 OK\r\n"}} +
           kFinish,
       kUntrusted});
  add({"relay: recipient line split over writes", Service::Smtp,
       kMail + Steps{{"RCPT TO:<bob@example.org", ""}, {">\r\nRCPT TO:<far@remote.test>\r\n", kRelayDenied}} + kFinish,
       kUntrusted});
  add({"relay: a second MAIL FROM inside the transaction", Service::Smtp,
       kMail +
           Steps{{"RCPT TO:<bob@example.org>\r\n", "250 OK\r\n"},
                 {"MAIL FROM:<far@remote.test>\r\n", "503 Bad sequence of commands\r\n"},
                 {"DATA\r\n", kEnterData}} +
           DataRow("Subject: r\r\n\r\nx\r\n") + kSmtpQuit,
       kUntrusted});
  add({"relay: after RSET and after a message", Service::Smtp,
       kMail +
           Steps{{"RCPT TO:<bob@example.org>\r\n", "250 OK\r\n"},
                 {"RSET\r\n", "220 OK\r\n"},
                 {"MAIL FROM:<a@example.org>\r\n", "250 OK\r\n"},
                 {"RCPT TO:<far@remote.test>\r\n", kRelayDenied},
                 {"RCPT TO:<bob@example.org>\r\n", "250 OK\r\n"},
                 {"DATA\r\n", kEnterData},
                 {"Subject: r\r\n\r\nx\r\n.\r\n", "250 OK\r\n"},
                 {"RCPT TO:<far@remote.test>\r\n", kRelayDenied},
                 {"MAIL FROM:<a@example.org>\r\n", "250 OK\r\n"}} +
           kFinish,
       kUntrusted});
  add({"relay: over-long recipient line", Service::Smtp,
       kMail + Steps{{"RCPT TO:<" + std::string(240, 'f') + "@remote.test>\r\n", ""}, {"NOOP\r\n", "220 OK\r\n"}} +
           kFinish,
       kUntrusted});
  // Lines whose address, read the way routing reads it, is local.
  for (const std::string& line :
       {"RCPT TO:<far%remote.test@example.org>\r\n"s, "RCPT TO:<\"far@remote.test\"@example.org>\r\n"s,
        "RCPT TO:<remote.test!far@example.org>\r\n"s}) {
    add({"relay look-alike " + ::testing::PrintToString(line), Service::Smtp,
         kMail + Steps{{line, "250 OK\r\n"}} + kFinish, kUntrusted});
  }
  // A bare CR, NUL or ESC in the address: refused before any reading of it,
  // so neither relayed nor taken for a local look-alike.
  for (const std::string& line :
       {"RCPT TO:<far@remote.test\0example.org>\r\n"s, "RCPT TO:<bob@example.org>\rRCPT TO:<far@remote.test>\r\n"s,
        "RCPT TO:<far@remote.test>\r<bob@example.org>\r\n"s, "RCPT TO:<far@remote.test>\0<bob@example.org>\r\n"s,
        "RCPT TO:<bob\x1b@example.org>\r\n"s}) {
    add({"control byte " + ::testing::PrintToString(line), Service::Smtp,
         kMail + Steps{{line, kControlBytes}} + kFinish, kUntrusted});
  }
  add({"a client that never reads its replies", Service::Pop3, {}, "127.0.0.1", NonReaderIsThrottled});
  add({"clients waiting on another port", Service::Smtp, kSmtpQuit, "127.0.0.1", NoPortHoldsUpAnother});
  return rows;
}

}  // namespace

TEST_F(HostileInputs, EveryRowLeavesTheServerServingAndItsFolderClosed) {
  StartServer();
  for (const Row& row : Rows(Outside())) {
    Run(row);
    if (HasFatalFailure()) return;
  }
}
