// The POP3 conversation over loopback: logins, the transaction commands with
// their exact replies, the wire form of stored messages, deletion marks, the
// twenty transfer threads, and reads the server refuses or ignores.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mail_fixture.h"

using namespace e2e;

namespace {

constexpr char kGreeting[] = "+OK POP3 on Larkpost [1.0.0.1] . \r\n";
constexpr char kPassword[] = "Secret7";
constexpr char kBusy[] = "-ERR out of mail fetching threads, server too busy\r\n";

// Mailbox file names in arrival order.
std::string MailName(int n) {
  char name[40];
  std::snprintf(name, sizeof name, "20260101000000001_%04d.in", n);
  return name;
}

class Pop3 : public MailServerTest {
 protected:
  void SetUp() override {
    server.SeedSettings();
    server.WriteFile("domain.ini", "example.org\r\nmail.example.org\r\n");
    // Two lines of the same name: the last one is the account that logs in.
    server.WriteFile("popusers.ini",
                     AccountLine("Bob", HashOf("Old1")) + AccountLine("bob", HashOf(kPassword), "TO") +
                         AccountLine("carol", HashOf(kPassword)),
                     0600);
    ASSERT_TRUE(server.Start());
  }

  Client Open(const std::string& from = "127.0.0.1") {
    Client c;
    EXPECT_TRUE(c.Connect(server.pop3Port, from));
    EXPECT_EQ(c.ReadLine(), kGreeting);
    return c;
  }

  Client Login(const std::string& user = "bob", const std::string& from = "127.0.0.1") {
    Client c = Open(from);
    EXPECT_EQ(Say(c, "USER " + user + "\r\n"), "+OK user accepted\r\n");
    EXPECT_EQ(Say(c, std::string("PASS ") + kPassword + "\r\n"), "+OK welcome\r\n");
    return c;
  }

  // Writes message n of bob's mailbox; `wire` is the text as a client gets it.
  void PutMessage(int n, const std::string& wire) { server.WriteFile("mail/bob/" + MailName(n), Stored(wire)); }
  bool HasMessage(int n) const { return server.Exists("mail/bob/" + MailName(n)); }

  // Every event before this call has been handled once a new connection is
  // greeted: the server serves all connections on one thread.
  void Settle() { Open(); }
};

struct Step {
  std::string send, reply;
};

// A header, a blank line and a body: 12 lines, then the stored "." line.
std::string TwelveLines() {
  std::string text = "Subject: top\r\nFrom: a@example.org\r\n\r\n";
  for (int i = 4; i <= 12; ++i) text += "line " + std::to_string(i) + "\r\n";
  return text;
}

// The first n lines of a text.
std::string FirstLines(const std::string& text, int n) {
  std::size_t end = 0;
  for (int i = 0; i < n; ++i) end = text.find('\n', end) + 1;
  return text.substr(0, end);
}

}  // namespace

TEST_F(Pop3, LoginPaths) {
  struct Case {
    const char* label;
    std::vector<Step> steps;
  } cases[] = {
      {"user name in any case; the last account of that name; STAT works",
       {{"USER bOb\r\n", "+OK user accepted\r\n"},
        {"PASS Secret7\r\n", "+OK welcome\r\n"},
        {"STAT\r\n", "+OK 0 0\r\n"}}},
      {"commands in lower case, lines ending in a bare LF",
       {{"user bob\n", "+OK user accepted\r\n"}, {"pass Secret7\n", "+OK welcome\r\n"}, {"stat\n", "+OK 0 0\r\n"}}},
      {"the password keeps its case",
       {{"USER bob\r\n", "+OK user accepted\r\n"},
        {"PASS secret7\r\n", "-ERR wrong password for this user\r\n"},
        {"STAT\r\n", "-ERR unknown command\r\n"}}},
      {"the earlier account of the same name does not log in",
       {{"USER BOB\r\n", "+OK user accepted\r\n"}, {"PASS Old1\r\n", "-ERR wrong password for this user\r\n"}}},
      {"unknown user, then the next login works",
       {{"USER nobody\r\n", "+OK user accepted\r\n"},
        {"PASS Secret7\r\n", "-ERR invalid username\r\n"},
        {"PASS Secret7\r\n", "-ERR unknown command\r\n"},
        {"USER carol\r\n", "+OK user accepted\r\n"},
        {"PASS Secret7\r\n", "+OK welcome\r\n"}}},
      {"PASS before USER, and transaction commands before login",
       {{"PASS Secret7\r\n", "-ERR unknown command\r\n"},
        {"STAT\r\n", "-ERR unknown command\r\n"},
        {"LIST\r\n", "-ERR unknown command\r\n"},
        {"RETR 1\r\n", "-ERR unknown command\r\n"},
        {"DELE 1\r\n", "-ERR unknown command\r\n"},
        {"TOP 1 1\r\n", "-ERR unknown command\r\n"}}},
      {"after USER the transaction commands still wait for PASS",
       {{"USER bob\r\n", "+OK user accepted\r\n"},
        {"STAT\r\n", "-ERR unknown command\r\n"},
        {"PASS Secret7\r\n", "+OK welcome\r\n"}}},
      {"commands of any state",
       {{"AUTH PLAIN\r\n", "-ERR AUTH not supported, use USER and PASS\r\n"},
        {"XSENDER 1\r\n", "+OK\r\n"},
        {"NOOP\r\n", "+OK\r\n"},
        {"RSET\r\n", "+OK done\r\n"},
        {"HELO x\r\n", "-ERR unknown command\r\n"}}},
      {"USER again after login goes back to waiting for PASS",
       {{"USER bob\r\n", "+OK user accepted\r\n"},
        {"PASS Secret7\r\n", "+OK welcome\r\n"},
        {"USER bob\r\n", "+OK user accepted\r\n"},
        {"STAT\r\n", "-ERR unknown command\r\n"}}},
      {"RSET ends the login",
       {{"USER bob\r\n", "+OK user accepted\r\n"},
        {"PASS Secret7\r\n", "+OK welcome\r\n"},
        {"RSET\r\n", "+OK done\r\n"},
        {"STAT\r\n", "-ERR unknown command\r\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Client client = Open();
    for (const Step& s : c.steps) EXPECT_EQ(Say(client, s.send), s.reply) << s.send;
    EXPECT_EQ(Say(client, "QUIT\r\n"), "+OK closing connection\r\n");
    EXPECT_EQ(client.ReadToClose(), "");
    EXPECT_TRUE(client.PeerClosed());
  }
}

TEST_F(Pop3, LoginLogLinesNeverShowThePassword) {
  Client c = Open();
  EXPECT_EQ(Say(c, "USER nobody\r\n"), "+OK user accepted\r\n");
  EXPECT_EQ(Say(c, "PASS Hidden1\r\n"), "-ERR invalid username\r\n");
  EXPECT_EQ(Say(c, "USER bob\r\n"), "+OK user accepted\r\n");
  EXPECT_EQ(Say(c, "PASS Hidden2\r\n"), "-ERR wrong password for this user\r\n");
  EXPECT_EQ(Say(c, "USER bob\r\n"), "+OK user accepted\r\n");
  EXPECT_EQ(Say(c, std::string("PASS ") + kPassword + "\r\n"), "+OK welcome\r\n");
  EXPECT_EQ(Say(c, "NOOP\r\n"), "+OK\r\n");
  // Two lines in one read are one command (USER with a junk argument); the
  // PASS line in it must not reach the log either.
  Client piped = Open();
  piped.Send("USER bob\r\nPASS Hidden3\r\n");
  EXPECT_EQ(piped.ReadLine(), "+OK user accepted\r\n");
  EXPECT_EQ(Say(piped, "NOOP\r\n"), "+OK\r\n");
  // Log lines reach standard output a moment after the replies; this one is
  // the last, and lines are written in order.
  ASSERT_TRUE(server.WaitForLog("Received [1]NOOP"));

  int nobody = 0, wrong = 0, pass_lines = 0;
  for (const std::string& line : server.Log()) {
    EXPECT_EQ(line.find("Hidden"), std::string::npos) << line;
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    if (line.starts_with("POP3 login failed")) ++nobody;
    if (line.starts_with("Login failed")) ++wrong;
    if (line == "Received [0]PASS") ++pass_lines;
  }
  EXPECT_EQ(nobody, 1);
  EXPECT_EQ(wrong, 1);
  EXPECT_EQ(pass_lines, 3);
  EXPECT_EQ(server.CountLog("User login: BOB from 127.0.0.1"), 1);
}

TEST_F(Pop3, StatListRetrAndErrors) {
  const std::string m1 = "Subject: one\r\n\r\nfirst\r\n.\r\n";
  const std::string m2 = "Subject: two\r\n\r\nsecond message\r\nof two lines\r\n.\r\n";
  const std::string m3 = "Subject: three\r\n\r\n3\r\n.\r\n";
  // Written out of order: the names decide the numbering.
  PutMessage(3, m3);
  PutMessage(1, m1);
  PutMessage(2, m2);
  server.WriteFile("mail/bob/.20260101000000000_0000.in", Stored(m1));  // a dot-name: not a message
  server.WriteFile("mail/bob/20260101000000000_0000.mhd", Stored(m1));  // not a ".in" file
  const std::size_t s1 = Stored(m1).size(), s2 = Stored(m2).size(), s3 = Stored(m3).size();
  ASSERT_EQ(s1, m1.size() + 4) << "one byte more per line on disk";
  const std::string total = std::to_string(s1 + s2 + s3);

  Client c = Login();
  std::vector<Step> steps = {
      {"STAT\r\n", "+OK 3 " + total + "\r\n"},
      {"LIST 2\r\n", "+OK 2 " + std::to_string(s2) + "\r\n"},
      {"list 3\r\n", "+OK 3 " + std::to_string(s3) + "\r\n"},
      {"LIST 99\r\n", "-ERR message not found\r\n"},
      {"LIST 0\r\n", "-ERR message not found\r\n"},
      {"RETR 99\r\n", "-ERR no data found\r\n"},
      {"RETR 0\r\n", "-ERR no data found\r\n"},
      {"RETR\r\n", "-ERR unknown command\r\n"},
      {"TOP 99 1\r\n", "-ERR No data found\r\n"},
      {"DELE 99\r\n", "-ERR nothing to delete\r\n"},
  };
  for (const Step& s : steps) EXPECT_EQ(Say(c, s.send), s.reply) << s.send;

  c.Send("LIST\r\n");
  std::string listing = "+OK 3 " + total + "\r\n1 " + std::to_string(s1) + "\r\n2 " + std::to_string(s2) + "\r\n3 " +
                        std::to_string(s3) + "\r\n.\r\n";
  EXPECT_EQ(c.Read(listing.size()), listing);

  // The reply gives the stored size; the text goes out with CR LF line ends
  // and its own "." line ends it: nothing is added before the next reply.
  c.Send("RETR 2\r\n");
  EXPECT_EQ(c.ReadLine(), "+OK " + std::to_string(s2) + " octets\r\n");
  EXPECT_EQ(c.Read(m2.size()), m2);
  EXPECT_EQ(Say(c, "NOOP\r\n"), "+OK\r\n");

  // The mailbox is listed afresh at every command.
  PutMessage(4, m1);
  EXPECT_EQ(Say(c, "LIST 4\r\n"), "+OK 4 " + std::to_string(s1) + "\r\n");
}

TEST_F(Pop3, EmptyMailbox) {
  Client c = Login();
  EXPECT_EQ(Say(c, "STAT\r\n"), "+OK 0 0\r\n");
  EXPECT_EQ(Say(c, "LIST 1\r\n"), "+OK 0 0\r\n");
  c.Send("LIST\r\n");
  EXPECT_EQ(c.Read(12), "+OK 0 0\r\n.\r\n");
  EXPECT_EQ(Say(c, "RETR 1\r\n"), "-ERR no data found\r\n");
  EXPECT_EQ(Say(c, "DELE 1\r\n"), "-ERR nothing to delete\r\n");
}

TEST_F(Pop3, MessageReceivedOverSmtpRetrievesByteForByte) {
  const std::string body = std::string("Subject: over smtp\r\n\r\nHello Bob\r\nzero") + '\0' + "byte\r\n";
  ASSERT_EQ(SendMessage({"bob@example.org"}, body), "250 OK\r\n");
  ASSERT_EQ(Files("mail/bob").size(), 1u);
  const std::string file = server.ReadFile("mail/bob/" + Files("mail/bob")[0]);
  const std::size_t stored = file.size();

  Client c = Login();
  EXPECT_EQ(Say(c, "STAT\r\n"), "+OK 1 " + std::to_string(stored) + "\r\n");
  c.Send("RETR 1\r\n");
  EXPECT_EQ(c.ReadLine(), "+OK " + std::to_string(stored) + " octets\r\n");
  // Reception's Received field comes first, stored and sent like the rest.
  const std::string wire = WireForm(ReceivedField(file)) + body + ".\r\n";
  EXPECT_EQ(stored, Stored(wire).size());
  EXPECT_EQ(c.Read(wire.size()), wire);
  EXPECT_EQ(Say(c, "NOOP\r\n"), "+OK\r\n");
}

TEST_F(Pop3, TopSendsStoredChunks) {
  const std::string text = TwelveLines() + ".\r\n";
  PutMessage(1, text);
  struct Case {
    const char* command;
    std::string reply;
  } cases[] = {
      {"TOP 1 0\r\n", "+OK showing 10 lines\r\n" + FirstLines(text, 10) + ".\r\n"},
      {"TOP 1\r\n", "+OK showing 10 lines\r\n" + FirstLines(text, 10) + ".\r\n"},
      {"TOP 1 -3\r\n", "+OK showing 3 lines\r\n" + FirstLines(text, 3) + ".\r\n"},
      {"top 1 2\n", "+OK showing 2 lines\r\n" + FirstLines(text, 2) + ".\r\n"},
      // The message ends within the count: its own "." line is the last.
      {"TOP 1 20\r\n", "+OK showing 20 lines\r\n" + text},
      {"TOP 1 13\r\n", "+OK showing 13 lines\r\n" + text},  // exactly its 13 chunks
  };
  Client c = Login();
  for (const Case& k : cases) {
    c.Send(k.command);
    EXPECT_EQ(c.Read(k.reply.size()), k.reply) << k.command;
    EXPECT_EQ(Say(c, "NOOP\r\n"), "+OK\r\n") << k.command << ": nothing after the reply";
  }
}

TEST_F(Pop3, TopOfAHugeCountStreamsTheWholeMessageWhileOthersAreServed) {
  std::string big;
  const std::string line = std::string(98, 't') + "\r\n";
  while (big.size() < (4u << 20)) big += line;
  big += ".\r\n";
  PutMessage(1, big);
  Client reader = Login();
  int small = 64 * 1024;
  ::setsockopt(reader.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  reader.Send("TOP 1 99999999999\r\n");
  EXPECT_EQ(reader.ReadLine(), "+OK showing 2147483647 lines\r\n");
  // The window thread is not held while the client has not read its lines.
  Client other = Login();
  EXPECT_EQ(Say(other, "STAT\r\n"), "+OK 1 " + std::to_string(Stored(big).size()) + "\r\n");
  std::string got = reader.Read(big.size(), 30s);
  EXPECT_TRUE(got == big) << got.size() << " of " << big.size() << " bytes";
  EXPECT_EQ(Say(reader, "NOOP\r\n"), "+OK\r\n") << "nothing after the message's own end";
}

// Lines of 251 characters are stored as 254 bytes: the 253-byte read ends
// between the CR CR and the LF of the line end, which must still leave as
// one CR LF.
TEST_F(Pop3, LineEndsCutByTheReadSizeLeaveAsCrLf) {
  const std::string line(251, 'w');
  const std::string text = line + "\r\n" + line + "\r\n" + line + "\r\n.\r\n";
  PutMessage(1, text);
  Client c = Login();
  c.Send("RETR 1\r\n");
  EXPECT_EQ(c.ReadLine(), "+OK " + std::to_string(Stored(text).size()) + " octets\r\n");
  EXPECT_EQ(c.Read(text.size()), text);
  EXPECT_EQ(Say(c, "NOOP\r\n"), "+OK\r\n");
  // Each line is two reads; the fifth ends inside the third line end, whose
  // LF goes with it, and the message goes on: TOP's own "." follows.
  c.Send("TOP 1 5\r\n");
  const std::string top = "+OK showing 5 lines\r\n" + line + "\r\n" + line + "\r\n" + line + "\r\n.\r\n";
  EXPECT_EQ(c.Read(top.size()), top);
  EXPECT_EQ(Say(c, "NOOP\r\n"), "+OK\r\n");
}

TEST_F(Pop3, StreamingEdgeCases) {
  const std::string long_line(300, 'L');
  const std::string m1 = "Subject: long\r\n\r\n" + long_line + "\r\n.\r\n";
  const std::string m2 = std::string("Subject: nul\r\n\r\na\0b", 19) + "\r\n" + std::string(1, '\0') + "\r\n.\r\n";
  const std::string m3 = "Subject: cut\r\n\r\nfirst\r\n.\r\nlast line without end";
  PutMessage(1, m1);
  PutMessage(2, m2);
  PutMessage(3, m3);
  Client c = Login();

  struct Case {
    int n;
    std::string text, wire;
  } cases[] = {
      {1, m1, m1},                                    // the 300-byte line arrives whole
      {2, m2, m2},                                    // NUL bytes kept
      {3, m3, "Subject: cut\r\n\r\nfirst\r\n.\r\n"},  // the unended last line is not sent
  };
  for (const Case& k : cases) {
    c.Send("RETR " + std::to_string(k.n) + "\r\n");
    EXPECT_EQ(c.ReadLine(), "+OK " + std::to_string(Stored(k.text).size()) + " octets\r\n");
    EXPECT_EQ(c.Read(k.wire.size()), k.wire) << k.n;
    EXPECT_EQ(Say(c, "NOOP\r\n"), "+OK\r\n") << k.n;
  }

  // TOP counts stored chunks: the long line's first 253 bytes are one.
  c.Send("TOP 1 3\r\n");
  std::string top = "+OK showing 3 lines\r\nSubject: long\r\n\r\n" + long_line.substr(0, 253) + ".\r\n";
  EXPECT_EQ(c.Read(top.size()), top);
  EXPECT_EQ(Say(c, "NOOP\r\n"), "+OK\r\n");
  // Reaching the end within the count: no "." of TOP's own, the last piece unsent.
  c.Send("TOP 3 10\r\n");
  top = "+OK showing 10 lines\r\nSubject: cut\r\n\r\nfirst\r\n.\r\n";
  EXPECT_EQ(c.Read(top.size()), top);
  EXPECT_EQ(Say(c, "NOOP\r\n"), "+OK\r\n");
}

TEST_F(Pop3, DeleteMarksAreCarriedOutAtQuit) {
  PutMessage(1, "Subject: a\r\n\r\n1\r\n.\r\n");
  PutMessage(2, "Subject: b\r\n\r\n2\r\n.\r\n");
  const std::size_t s1 = Stored("Subject: a\r\n\r\n1\r\n.\r\n").size();
  Client c = Login();
  EXPECT_EQ(Say(c, "DELE 1\r\n"), "+OK Message deleted\r\n");
  EXPECT_EQ(Say(c, "DELE 1\r\n"), "+OK Message deleted\r\n");
  // Marked, not gone: still counted, listed and retrievable.
  EXPECT_EQ(Say(c, "STAT\r\n"), "+OK 2 " + std::to_string(2 * s1) + "\r\n");
  EXPECT_EQ(Say(c, "LIST 1\r\n"), "+OK 1 " + std::to_string(s1) + "\r\n");
  EXPECT_TRUE(HasMessage(1));
  EXPECT_EQ(Say(c, "QUIT\r\n"), "+OK closing connection\r\n");
  EXPECT_EQ(c.ReadToClose(), "");
  EXPECT_TRUE(c.PeerClosed());
  Settle();
  EXPECT_FALSE(HasMessage(1));
  EXPECT_TRUE(HasMessage(2));
}

// RFC 1939: RSET unmarks; a client that could not store a message sends it
// to keep the message on the server.
TEST_F(Pop3, RsetUnmarksAndEndsTheLogin) {
  PutMessage(1, "Subject: a\r\n\r\n1\r\n.\r\n");
  PutMessage(2, "Subject: b\r\n\r\n2\r\n.\r\n");
  Client c = Login();
  EXPECT_EQ(Say(c, "DELE 1\r\n"), "+OK Message deleted\r\n");
  EXPECT_EQ(Say(c, "RSET\r\n"), "+OK done\r\n");
  EXPECT_EQ(Say(c, "STAT\r\n"), "-ERR unknown command\r\n");
  EXPECT_EQ(Say(c, "USER bob\r\n"), "+OK user accepted\r\n");
  EXPECT_EQ(Say(c, "PASS Secret7\r\n"), "+OK welcome\r\n");
  EXPECT_EQ(Say(c, "DELE 2\r\n"), "+OK Message deleted\r\n");
  EXPECT_EQ(Say(c, "QUIT\r\n"), "+OK closing connection\r\n");
  c.ReadToClose();
  Settle();
  EXPECT_TRUE(HasMessage(1)) << "unmarked by RSET";
  EXPECT_FALSE(HasMessage(2)) << "marked after it";
}

TEST_F(Pop3, ADroppedConnectionLosesItsMarks) {
  PutMessage(1, "Subject: a\r\n\r\n1\r\n.\r\n");
  struct Case {
    const char* label;
    void (Client::*drop)();
    const char* from;  // tells the connection's log lines apart
  } cases[] = {{"FIN", &Client::Close, "127.0.0.5"}, {"RST", &Client::Reset, "127.0.0.6"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    Client c = Login("bob", k.from);
    EXPECT_EQ(Say(c, "DELE 1\r\n"), "+OK Message deleted\r\n");
    (c.*k.drop)();
    ASSERT_TRUE(server.WaitForLog(std::string("Connection closed for ") + k.from));
    // A later session's QUIT carries out its own marks only.
    Client later = Login();
    EXPECT_EQ(Say(later, "QUIT\r\n"), "+OK closing connection\r\n");
    later.ReadToClose();
    Settle();
    EXPECT_TRUE(HasMessage(1));
  }
}

TEST_F(Pop3, TwoConnectionsKeepTheirOwnMarks) {
  const std::string m = "Subject: a\r\n\r\nx\r\n.\r\n";
  const std::size_t size = Stored(m).size();
  PutMessage(1, m);
  PutMessage(2, m);
  Client a = Login();
  Client b = Login();
  EXPECT_EQ(Say(a, "DELE 1\r\n"), "+OK Message deleted\r\n");
  EXPECT_EQ(Say(b, "DELE 2\r\n"), "+OK Message deleted\r\n");
  EXPECT_EQ(Say(a, "QUIT\r\n"), "+OK closing connection\r\n");
  a.ReadToClose();
  // b sees the mailbox as it is now: message 2 has become message 1.
  EXPECT_EQ(Say(b, "STAT\r\n"), "+OK 1 " + std::to_string(size) + "\r\n");
  EXPECT_FALSE(HasMessage(1));
  EXPECT_TRUE(HasMessage(2));
  EXPECT_EQ(Say(b, "QUIT\r\n"), "+OK closing connection\r\n");
  b.ReadToClose();
  Settle();
  EXPECT_TRUE(Files("mail/bob").empty());
}

TEST_F(Pop3, TwentyTransfersAtATimeAndEndedOnesFreeTheirSlots) {
  // Far more than the socket buffers hold for a client that does not read,
  // so each transfer stays running until its client reads or goes away.
  std::string big;
  const std::string line = std::string(98, 'b') + "\r\n";
  while (big.size() < (8u << 20)) big += line;
  big += ".\r\n";
  PutMessage(1, big);
  const std::string octets = "+OK " + std::to_string(Stored(big).size()) + " octets\r\n";

  std::vector<Client> held;
  held.reserve(20);
  for (int i = 0; i < 20; ++i) {
    held.push_back(Login());
    int small = 64 * 1024;
    ::setsockopt(held.back().Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    held.back().Send("RETR 1\r\n");
    ASSERT_EQ(held.back().ReadLine(), octets) << i;
  }
  Client extra = Login();
  EXPECT_EQ(Say(extra, "RETR 1\r\n"), kBusy);
  EXPECT_EQ(Say(extra, "NOOP\r\n"), "+OK\r\n") << "the busy reply ends the command";
  // TOP streams from a transfer thread too, so it needs a slot as well.
  EXPECT_EQ(Say(extra, "TOP 1 5\r\n"), kBusy);

  // A slot is free again soon after its transfer ends; retry until then.
  auto served_after = [&](Client& c) {
    for (int i = 0; i < 500; ++i) {
      std::string reply = Say(c, "RETR 1\r\n");
      if (reply != kBusy) return reply;
      std::this_thread::sleep_for(10ms);
    }
    return std::string(kBusy);
  };

  // One client reads its message to the end.
  std::string got = held[0].Read(big.size(), 30s);
  EXPECT_TRUE(got == big) << got.size() << " of " << big.size() << " bytes";
  EXPECT_EQ(served_after(extra), octets);

  // One client resets in the middle of its transfer.
  held[1].Reset();
  Client another = Login();
  EXPECT_EQ(served_after(another), octets);
}

TEST_F(Pop3, TinyReadIsRefusedAndDiscardsMarks) {
  PutMessage(1, "Subject: a\r\n\r\n1\r\n.\r\n");
  Client c = Login();
  EXPECT_EQ(Say(c, "DELE 1\r\n"), "+OK Message deleted\r\n");
  c.Send("Q");
  EXPECT_EQ(c.ReadLine(), "221 Closing connection\r\n");
  EXPECT_EQ(c.ReadToClose(), "");
  EXPECT_TRUE(c.PeerClosed());
  Client later = Login();
  EXPECT_EQ(Say(later, "QUIT\r\n"), "+OK closing connection\r\n");
  later.ReadToClose();
  Settle();
  EXPECT_TRUE(HasMessage(1));
  EXPECT_TRUE(server.WaitForLog("试图通过telnet工具访问pop3端口, 被拒绝. [ip: 127.0.0.1]"));
}

TEST_F(Pop3, OverlongLinesAreDroppedSilently) {
  struct Case {
    std::size_t length;
    bool answered;
  } cases[] = {{240, true}, {241, false}, {300, false}};
  Client c = Open();
  for (const Case& k : cases) {
    // NOOP padded with spaces to the length, line end included, in one send.
    c.Send("NOOP" + std::string(k.length - 6, ' ') + "\r\n");
    if (k.answered) {
      EXPECT_EQ(c.ReadLine(), "+OK\r\n") << k.length;
    } else {
      Settle();  // the dropped line is read before the next one is sent
    }
    // The next line is answered, and first: no reply came to a dropped line.
    EXPECT_EQ(Say(c, "RSET\r\n"), "+OK done\r\n") << k.length;
  }
}

// The full LIST reply for stored message texts in mailbox order.
std::string ListReply(const std::vector<std::string>& wires) {
  std::size_t total = 0;
  std::string lines;
  for (std::size_t i = 0; i < wires.size(); ++i) {
    total += Stored(wires[i]).size();
    lines += std::to_string(i + 1) + " " + std::to_string(Stored(wires[i]).size()) + "\r\n";
  }
  return "+OK " + std::to_string(wires.size()) + " " + std::to_string(total) + "\r\n" + lines + ".\r\n";
}

std::string FullList(Client& c) {
  c.Send("LIST\r\n");
  return c.ReadUntil(".\r\n");
}

// RETR n: the stored size in the reply, then the text as sent.
void ExpectRetr(Client& c, std::size_t n, const std::string& wire) {
  c.Send("RETR " + std::to_string(n) + "\r\n");
  EXPECT_EQ(c.ReadLine(), "+OK " + std::to_string(Stored(wire).size()) + " octets\r\n") << "RETR " << n;
  EXPECT_EQ(c.Read(wire.size()), wire) << "RETR " << n;
}

TEST_F(Pop3, AChangeToTheFolderIsSeenByTheVeryNextCommand) {
  // Each change comes right after a command, well within one tick of the
  // file system's clock; once on a folder that had settled before the
  // first command (its listing kept) and once on one changed just before.
  const std::string a = "Subject: a\r\n\r\nfirst\r\n.\r\n";
  const std::string b = "Subject: b\r\n\r\nthe second\r\n.\r\n";
  const std::string n = "Subject: new\r\n\r\narrived in between\r\n.\r\n";
  const std::string longer = "Subject: b, replaced\r\n\r\nby a longer text\r\n.\r\n";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> after;  // the mailbox afterwards, in order
  };
  const std::vector<Case> cases = {
      {"a message dropped in before the others", [&] { PutMessage(1, n); }, {n, a, b}},
      {"a message dropped in after the others", [&] { PutMessage(9, n); }, {a, b, n}},
      {"one deleted by hand", [this] { std::remove(server.Path("mail/bob/" + MailName(2)).c_str()); }, {b}},
      {"one replaced by a rename over it",
       [&] {
         server.WriteFile("mail/bob/replacement.tmp", Stored(longer));
         std::rename(server.Path("mail/bob/replacement.tmp").c_str(), server.Path("mail/bob/" + MailName(3)).c_str());
       },
       {a, longer}},
      {"one rewritten in place", [&] { PutMessage(3, longer); }, {a, longer}},
      {"one deleted by another session's QUIT",
       [this] {
         Client other = Login();
         EXPECT_EQ(Say(other, "DELE 1\r\n"), "+OK Message deleted\r\n");
         EXPECT_EQ(Say(other, "QUIT\r\n"), "+OK closing connection\r\n");
         other.ReadToClose();
       },
       {b}},
  };
  for (bool settled : {true, false}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.what) + (settled ? ", settled folder" : ", fresh folder"));
      for (const std::string& name : Files("mail/bob")) std::remove(server.Path("mail/bob/" + name).c_str());
      PutMessage(2, a);
      PutMessage(3, b);
      // Not a condition of the test: it only lets the folder's stamp age
      // past the margin within which a listing is never kept.
      if (settled) std::this_thread::sleep_for(100ms);
      Client c = Login();
      ASSERT_EQ(FullList(c), ListReply({a, b}));
      ExpectRetr(c, 2, b);
      k.change();
      EXPECT_EQ(FullList(c), ListReply(k.after));
      std::size_t total = 0;
      for (const std::string& w : k.after) total += Stored(w).size();
      EXPECT_EQ(Say(c, "STAT\r\n"), "+OK " + std::to_string(k.after.size()) + " " + std::to_string(total) + "\r\n");
      for (std::size_t i = 0; i < k.after.size(); ++i) ExpectRetr(c, i + 1, k.after[i]);
      const std::string past = std::to_string(k.after.size() + 1);
      EXPECT_EQ(Say(c, "RETR " + past + "\r\n"), "-ERR no data found\r\n");
      EXPECT_EQ(Say(c, "DELE " + past + "\r\n"), "-ERR nothing to delete\r\n");
      EXPECT_EQ(Say(c, "TOP " + past + " 1\r\n"), "-ERR No data found\r\n");
      EXPECT_EQ(Say(c, "QUIT\r\n"), "+OK closing connection\r\n");
      c.ReadToClose();
    }
  }
}

TEST_F(Pop3, MailArrivingOverSmtpInTheMiddleOfASessionShiftsTheNumbering) {
  const std::string early = "Subject: early\r\n\r\nplaced first\r\n.\r\n";
  const std::string late = "Subject: late\r\n\r\nnamed for a later year\r\n.\r\n";
  server.WriteFile("mail/bob/" + MailName(1), Stored(early));
  server.WriteFile("mail/bob/20991231235959999_0001.in", Stored(late));
  std::this_thread::sleep_for(100ms);  // lets the listing be kept; not a condition of the test

  Client c = Login();
  ASSERT_EQ(FullList(c), ListReply({early, late}));
  ExpectRetr(c, 2, late);

  const std::string body = "Subject: over smtp\r\n\r\nwhile bob reads\r\n";
  ASSERT_EQ(SendMessage({"bob@example.org"}, body), "250 OK\r\n");
  ASSERT_EQ(Files("mail/bob").size(), 3u);
  std::string arrived;
  for (const std::string& name : Files("mail/bob")) {
    const std::string file = server.ReadFile("mail/bob/" + name);
    if (file.find("while bob reads") != std::string::npos) arrived = WireForm(file);
  }
  EXPECT_EQ(WithoutReceived(arrived), body + ".\r\n");

  // Named for now, it comes between the two: the later one is number 3.
  EXPECT_EQ(FullList(c), ListReply({early, arrived, late}));
  std::size_t total = Stored(early).size() + Stored(arrived).size() + Stored(late).size();
  EXPECT_EQ(Say(c, "STAT\r\n"), "+OK 3 " + std::to_string(total) + "\r\n");
  ExpectRetr(c, 2, arrived);
  ExpectRetr(c, 3, late);
  EXPECT_EQ(Say(c, "LIST 3\r\n"), "+OK 3 " + std::to_string(Stored(late).size()) + "\r\n");

  // Deleted at QUIT, the mail is gone from a new session's numbering at once.
  EXPECT_EQ(Say(c, "DELE 2\r\n"), "+OK Message deleted\r\n");
  EXPECT_EQ(Say(c, "QUIT\r\n"), "+OK closing connection\r\n");
  c.ReadToClose();
  Client d = Login();
  EXPECT_EQ(FullList(d), ListReply({early, late}));
}

// RFC 2449 CAPA in every state; RFC 1939 UIDL in the transaction, numbered as
// LIST numbers, each id the message's file name without ".in", the same in
// every session while the message stays.
TEST_F(Pop3, CapaInEveryStateAndUidlInTheTransaction) {
  const std::string capa = "+OK Capability list follows\r\nUSER\r\nTOP\r\nUIDL\r\nIMPLEMENTATION Larkpost\r\n.\r\n";
  PutMessage(2, "Subject: two\r\n\r\n2\r\n.\r\n");
  PutMessage(1, "Subject: one\r\n\r\n1\r\n.\r\n");
  const std::string id1 = MailName(1).substr(0, MailName(1).size() - 3);
  const std::string id2 = MailName(2).substr(0, MailName(2).size() - 3);

  Client before = Open();
  before.Send("CAPA\r\n");
  EXPECT_EQ(before.ReadUntil(".\r\n"), capa) << "before USER";
  EXPECT_EQ(Say(before, "UIDL\r\n"), "-ERR unknown command\r\n") << "no ids before the login";
  EXPECT_EQ(Say(before, "USER bob\r\n"), "+OK user accepted\r\n");
  before.Send("CAPA\r\n");
  EXPECT_EQ(before.ReadUntil(".\r\n"), capa) << "after USER";

  for (int session = 0; session < 2; ++session) {
    Client c = Login();
    c.Send("CAPA\r\n");
    EXPECT_EQ(c.ReadUntil(".\r\n"), capa) << "in the transaction";
    c.Send("UIDL\r\n");
    EXPECT_EQ(c.ReadUntil("\r\n.\r\n"), "+OK\r\n1 " + id1 + "\r\n2 " + id2 + "\r\n.\r\n");
    EXPECT_EQ(Say(c, "UIDL 2\r\n"), "+OK 2 " + id2 + "\r\n");
    EXPECT_EQ(Say(c, "UIDL 3\r\n"), "-ERR message not found\r\n");
    EXPECT_EQ(Say(c, "UIDL 0\r\n"), "-ERR message not found\r\n");
  }
  // Message 1 goes: message 2 is now number 1, with the same id.
  Client c = Login();
  EXPECT_EQ(Say(c, "DELE 1\r\n"), "+OK Message deleted\r\n");
  EXPECT_EQ(Say(c, "QUIT\r\n"), "+OK closing connection\r\n");
  Settle();
  Client after = Login();
  EXPECT_EQ(Say(after, "UIDL 1\r\n"), "+OK 1 " + id2 + "\r\n");
}
