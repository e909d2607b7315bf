// The SMTP conversation over loopback, reply by reply and byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>

#include "mail_fixture.h"

using namespace e2e;

namespace {

class Smtp : public MailServerTest {
 protected:
  void SetUp() override { StartServer(); }
};

}  // namespace

TEST_F(Smtp, ConversationAndStoredFiles) {
  Client c = OpenSmtp();
  EXPECT_EQ(Say(c, "HELO client.test\r\n"), "250 HELO\r\n");
  EXPECT_EQ(Say(c, "mail from:<someone@elsewhere.test>\r\n"), "250 OK\r\n");
  EXPECT_EQ(Say(c, "RCPT TO:<someone@remote.test>\r\n"), "250 OK\r\n");
  // Look at the envelope before the data: the lines as received.
  std::vector<std::string> spool = Files("mail");
  ASSERT_EQ(spool.size(), 1u);
  std::string base = spool[0].substr(0, spool[0].size() - 4);
  EXPECT_TRUE(std::regex_match(base, std::regex(R"(\d{14}\d{1,3}_\d{4,5})"))) << base;
  EXPECT_EQ(server.ReadFile("mail/" + base + ".mhd"), "1\r\r\n" + base.substr(0, 14) +
                                                          "\r\r\nmail from:<someone@elsewhere.test>\r\r\n"
                                                          "RCPT TO:<someone@remote.test>\r\r\n");

  EXPECT_EQ(Say(c, "DATA\r\n"), "354 Enter your data, end with <crlf>.<crlf>\r\n");
  std::string body = std::string("Subject: t\r\n\r\nHello\r\nzero") + '\0' + "byte\r\n";
  c.Send(body + ".\r\n");
  EXPECT_EQ(c.ReadLine(), "250 OK\r\n");
  EXPECT_EQ(Say(c, "QUIT\r\n"), "221 Closing connection\r\n");
  EXPECT_EQ(c.ReadToClose(), "");
  EXPECT_TRUE(c.PeerClosed());
  ASSERT_TRUE(WaitForRouted());

  // Every byte kept (NUL included), each LF stored as CR LF.
  std::string stored = std::string("Subject: t\r\r\n\r\r\nHello\r\r\nzero") + '\0' + "byte\r\r\n.\r\r\n";
  EXPECT_EQ(WithoutReceived(server.ReadFile("mail/" + base + ".in")), stored);
  // Routed: only the remote recipient is left, with the next pass count.
  EXPECT_EQ(server.ReadFile("mail/" + base + ".mhd"), "2\r\r\n" + base.substr(0, 14) +
                                                          "\r\r\nmail from:<someone@elsewhere.test>\r\r\n"
                                                          "RCPT TO:<someone@remote.test>\r\r\n");
  // Routing leaves no scratch envelope (count 2). The relay takes the
  // message up at once, so one there now is its pass's (count 3).
  const std::string scratch = "mail/" + base + ".tmp";
  if (server.Exists(scratch)) {
    EXPECT_FALSE(server.ReadFile(scratch).starts_with("2")) << server.ReadFile(scratch);
  }
  EXPECT_TRUE(server.WaitForLog("Returned from data command..."));
  EXPECT_TRUE(server.HasLog("Received [0]HELO client.test"));
}

TEST_F(Smtp, RepliesTable) {
  struct Step {
    std::string send, reply;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
  } cases[] = {
      {"noop and rset", {{"NOOP\r\n", "220 OK\r\n"}, {"RSET\r\n", "220 OK\r\n"}}},
      {"ehlo refused", {{"EHLO x\r\n", "501 not implemented\r\n"}, {"HELO x\r\n", "250 HELO\r\n"}}},
      {"rcpt without mail from",
       {{"RCPT TO:<bob@example.org>\r\n", "501 Server Error\r\n"},
        {"DATA\r\n", "354 Enter your data, end with <crlf>.<crlf>\r\n"},
        {"", "502 Server Error\r\n"}}},
      {"data before rcpt",
       {{"MAIL FROM:<a@b.test>\r\n", "250 OK\r\n"}, {"DATA\r\n", "503 Bad sequence of commands\r\n"}}},
      {"unknown command answered", {{"VRFY bob\r\n", "500 Command not recognized\r\n"}, {"NOOP\r\n", "220 OK\r\n"}}},
      {"bare LF ends a command", {{"NOOP\n", "220 OK\r\n"}}},
  };
  for (const Case& c : cases) {
    Client client = OpenSmtp();
    for (const Step& s : c.steps) {
      if (!s.send.empty()) client.Send(s.send);
      EXPECT_EQ(client.ReadLine(), s.reply) << c.label << ": " << s.send;
    }
  }
}

TEST_F(Smtp, TwoCommandsInOneWriteAreOneMailFrom) {
  Client c = OpenSmtp();
  c.Send("MAIL FROM:<a@b.test>\r\nRCPT TO:<bob@example.org>\r\n");
  EXPECT_EQ(c.ReadLine(), "250 OK\r\n");
  EXPECT_EQ(c.ReadFor(200ms), "") << "one reply only";
  std::vector<std::string> spool = Files("mail");
  ASSERT_EQ(spool.size(), 1u);
  std::string header = server.ReadFile("mail/" + spool[0]);
  EXPECT_NE(header.find("MAIL FROM:<a@b.test>\r\r\nRCPT TO:<bob@example.org>\r\r\n"), std::string::npos);
}

TEST_F(Smtp, OverlongCommandLineIsDroppedWithoutReply) {
  Client c = OpenSmtp();
  c.Send("NOOP " + std::string(200, 'x'));
  c.Send(std::string(40, 'y') + "\r\n");  // 247 bytes in all, over two reads
  EXPECT_EQ(c.ReadFor(300ms), "");
  EXPECT_EQ(Say(c, "NOOP\r\n"), "220 OK\r\n") << "the conversation goes on";
}

TEST_F(Smtp, DataPhaseEdges) {
  Client c = OpenSmtp();
  Say(c, "MAIL FROM:<a@b.test>\r\n");
  Say(c, "RCPT TO:<bob@example.org>\r\n");
  Say(c, "DATA\r\n");
  // A lone "." first does not end the data; nor does the end followed by
  // QUIT in the same write: QUIT is then part of the message.
  c.Send(".\r\n");
  EXPECT_EQ(c.ReadFor(200ms), "");
  c.Send("line\r\n.\r\nQUIT\r\n");
  EXPECT_EQ(c.ReadFor(200ms), "");
  c.Send(".\r\n");
  EXPECT_EQ(c.ReadLine(), "250 OK\r\n");
  // The reply comes before the routing; the next command's after it.
  EXPECT_EQ(Say(c, "NOOP\r\n"), "220 OK\r\n");
  ASSERT_EQ(Files("mail/bob").size(), 1u);
  EXPECT_EQ(WithoutReceived(server.ReadFile("mail/bob/" + Files("mail/bob")[0])),
            ".\r\r\nline\r\r\n.\r\r\nQUIT\r\r\n.\r\r\n");
}

TEST_F(Smtp, OneByteReadEndsTheConnection) {
  Client c = OpenSmtp("127.0.0.9");
  c.Send("x");
  EXPECT_EQ(c.ReadToClose(), "221 Closing connection\r\n");
  EXPECT_TRUE(c.PeerClosed());
  EXPECT_TRUE(server.WaitForLog("试图通过telnet工具访问smtp端口, 被拒绝. [ip: 127.0.0.9]"));
}

TEST_F(Smtp, ClientLeavingInTheDataPhase) {
  {
    Client c = OpenSmtp("127.0.0.4");
    Say(c, "MAIL FROM:<a@b.test>\r\n");
    Say(c, "RCPT TO:<bob@example.org>\r\n");
    Say(c, "DATA\r\n");
    c.Send("half a message\r\n");
  }
  ASSERT_TRUE(server.WaitForLog("Connection closed for 127.0.0.4"));
  // Nothing was accepted: nothing delivered, the spool keeps the pieces.
  EXPECT_TRUE(Files("mail/bob").empty());
  EXPECT_EQ(Files("mail").size(), 2u);
  Client next = OpenSmtp();
  EXPECT_EQ(Say(next, "NOOP\r\n"), "220 OK\r\n");
}

TEST_F(Smtp, SeveralMessagesOnOneConnectionGetTheirOwnFiles) {
  Client c = OpenSmtp();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Say(c, "MAIL FROM:<a@b.test>\r\n"), "250 OK\r\n");
    EXPECT_EQ(Say(c, "RCPT TO:<carol@example.org>\r\n"), "250 OK\r\n");
    Say(c, "DATA\r\n");
    c.Send("message " + std::to_string(i) + "\r\n.\r\n");
    EXPECT_EQ(c.ReadLine(), "250 OK\r\n");
  }
  EXPECT_EQ(Say(c, "NOOP\r\n"), "220 OK\r\n");
  ASSERT_TRUE(WaitForRouted(3));
  std::vector<std::string> texts;
  for (const std::string& name : Files("mail/carol")) {
    texts.push_back(WithoutReceived(server.ReadFile("mail/carol/" + name)));
  }
  std::sort(texts.begin(), texts.end());  // file names within one second need not sort by arrival
  EXPECT_EQ(texts,
            (std::vector<std::string>{"message 0\r\r\n.\r\r\n", "message 1\r\r\n.\r\r\n", "message 2\r\r\n.\r\r\n"}));
  EXPECT_TRUE(Files("mail").empty()) << "nothing left in the spool";
}

// A reply to the data waits for the disk; commands the client sends
// meanwhile are answered after it, in order.
TEST_F(Smtp, CommandsAfterTheDataAreAnsweredInOrder) {
  Client c = OpenSmtp();
  for (int i = 0; i < 10; ++i) {
    Say(c, "MAIL FROM:<a@b.test>\r\n");
    Say(c, "RCPT TO:<carol@example.org>\r\n");
    Say(c, "DATA\r\n");
    c.Send("m\r\n.\r\n");
    // Apart from the data's last read: bytes after the final "." in the
    // same read belong to the message.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    c.Send("NOOP\r\n");
    EXPECT_EQ(c.ReadLine(), "250 OK\r\n");
    EXPECT_EQ(c.ReadLine(), "220 OK\r\n");
  }
  EXPECT_EQ(Say(c, "QUIT\r\n"), "221 Closing connection\r\n");
  ASSERT_TRUE(WaitForRouted(10));
  EXPECT_EQ(Files("mail/carol").size(), 10u);
}

// A real client library, once.
TEST_F(Smtp, PythonSmtplibDelivers) {
  std::string script =
      "import smtplib,sys\n"
      "s=smtplib.SMTP('127.0.0.1'," +
      std::to_string(server.smtpPort) +
      ",timeout=10)\n"
      "s.helo('py')\n"
      "r=s.sendmail('a@b.test',['alice@example.org','carol@mail.example.org'],"
      "b'Subject: py\\r\\n\\r\\n.leading dot\\r\\nbody\\r\\n')\n"
      "s.quit()\n"
      "sys.exit(0 if r=={} else 1)\n";
  server.WriteFile("client.py", script);
  std::string cmd = "python3 " + server.Path("client.py");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_EQ(Files("mail/alice").size(), 1u);
  ASSERT_EQ(Files("mail/carol").size(), 1u);
  // smtplib dot-stuffs; the server stores the text as sent.
  EXPECT_EQ(WithoutReceived(server.ReadFile("mail/alice/" + Files("mail/alice")[0])),
            "Subject: py\r\r\n\r\r\n..leading dot\r\r\nbody\r\r\n.\r\r\n");
  EXPECT_EQ(Files("mail/alice"), Files("mail/carol"));
}

// Real clients on port 25 as a user sends with them, no login and no TLS
// (no certificate here). Each opens with EHLO, takes the refusal and falls
// back to HELO (RFC 5321 section 4.1.4), so the trace field says SMTP.
TEST_F(Smtp, RealClientsDeliverInClear) {
  const std::string port = std::to_string(server.smtpPort);
  server.WriteFile("msmtprc",
                   "account default\nhost 127.0.0.1\nport " + port +
                       "\nfrom a@elsewhere.test\nauth off\ntls off\ntimeout 20\n",
                   0600);
  server.WriteFile("msmtp.txt", "From: a@elsewhere.test\r\nSubject: by msmtp\r\n\r\nmsmtp body\r\n");
  server.WriteFile("curl.txt", "From: a@elsewhere.test\r\nSubject: by curl\r\n\r\ncurl body\r\n");
  const std::vector<SendingClient> clients = {
      {"swaks",
       "swaks --server 127.0.0.1 --port " + port +
           " --timeout 20 --from a@elsewhere.test --to bob@example.org --header 'Subject: by swaks'",
       "by swaks"},
      {"msmtp", "msmtp -C '" + server.Path("msmtprc") + "' bob@example.org < '" + server.Path("msmtp.txt") + "'",
       "by msmtp"},
      {"curl",
       "curl -s -S --max-time 20 smtp://127.0.0.1:" + port +
           " --mail-from a@elsewhere.test --mail-rcpt bob@example.org -T '" + server.Path("curl.txt") + "'",
       "by curl"},
  };
  std::map<std::string, std::string> stored;
  SendWithEach(clients, &stored);
  for (const auto& [subject, file] : stored)
    EXPECT_NE(ReceivedField(file).find("with SMTP id "), std::string::npos) << subject << "\n" << file;
}

// Recipient lines sent along with another command, or inside one RCPT
// line, are checked like any other.
TEST(SmtpRelay, RecipientsHiddenInOneWriteAreChecked) {
  e2e::ServerProcess server;
  server.SeedSettings({"RelayNetworks=127.0.0.1/32"});
  server.WriteFile("domain.ini", "example.org\r\n");
  server.WriteFile("popusers.ini", e2e::UserLine("bob"), 0600);
  ASSERT_TRUE(server.Start());
  Client c;
  ASSERT_TRUE(c.Connect(server.smtpPort, "127.0.0.5"));
  c.ReadLine();
  c.Send("MAIL FROM:<a@b.test>\r\nRCPT TO:<far@remote.test>\r\n");
  EXPECT_EQ(c.ReadLine(), "550 Relaying denied\r\n");
  c.Send("MAIL FROM:<a@b.test>\r\n");
  EXPECT_EQ(c.ReadLine(), "250 OK\r\n");
  c.Send("RCPT TO:<far@remote.test>\n x <bob@example.org>\r\n");
  EXPECT_EQ(c.ReadLine(), "550 Relaying denied\r\n");
  c.Send("RSET\r\n");  // ends the transaction: no second MAIL FROM inside it
  EXPECT_EQ(c.ReadLine(), "220 OK\r\n");
  c.Send("MAIL FROM:<a@b.test>\r\nRCPT TO:<bob@example.org>\r\n");
  EXPECT_EQ(c.ReadLine(), "250 OK\r\n") << "local recipients along with MAIL FROM still go in";
}

TEST_F(Smtp, RsetAbortsTheOpenMessage) {
  Client c = OpenSmtp();
  Say(c, "MAIL FROM:<a@b.test>\r\n");
  Say(c, "RCPT TO:<alice@example.org>\r\n");
  EXPECT_EQ(Say(c, "RSET\r\n"), "220 OK\r\n");
  EXPECT_TRUE(Files("mail").empty()) << "the aborted envelope is gone";
  EXPECT_EQ(Say(c, "DATA\r\n"), "503 Bad sequence of commands\r\n");
  Say(c, "MAIL FROM:<a@b.test>\r\n");
  Say(c, "RCPT TO:<bob@example.org>\r\n");
  Say(c, "DATA\r\n");
  c.Send("for bob only\r\n.\r\n");
  EXPECT_EQ(c.ReadLine(), "250 OK\r\n");
  EXPECT_EQ(Say(c, "NOOP\r\n"), "220 OK\r\n");
  EXPECT_EQ(Files("mail/bob").size(), 1u);
  EXPECT_TRUE(Files("mail/alice").empty());
  EXPECT_TRUE(Files("mail/unknown").empty());
}

TEST_F(Smtp, OneByteReadInsideTheDataIsData) {
  Client c = OpenSmtp();
  Say(c, "MAIL FROM:<a@b.test>\r\n");
  Say(c, "RCPT TO:<carol@example.org>\r\n");
  Say(c, "DATA\r\n");
  c.Send("body\r\n.\r");
  std::this_thread::sleep_for(100ms);  // let the server read this much first
  c.Send("\n");
  EXPECT_EQ(c.ReadLine(), "250 OK\r\n");
  EXPECT_FALSE(c.PeerClosed());
}

// After "354" and "502" the client sends its data anyway: it is dropped up
// to its end, never taken as commands.
TEST_F(Smtp, DataThatCannotBeStoredIsNotTakenAsCommands) {
  Client c = OpenSmtp();
  EXPECT_EQ(Say(c, "RCPT TO:<bob@example.org>\r\n"), "501 Server Error\r\n");
  EXPECT_EQ(Say(c, "DATA\r\n"), "354 Enter your data, end with <crlf>.<crlf>\r\n");
  EXPECT_EQ(c.ReadLine(), "502 Server Error\r\n");
  c.Send("MAIL FROM:<x@y.test>\r\nRCPT TO:<bob@example.org>\r\nQUIT\r\n.\r\n");
  EXPECT_EQ(c.ReadFor(300ms), "");
  EXPECT_EQ(Say(c, "NOOP\r\n"), "220 OK\r\n");
  EXPECT_TRUE(Files("mail").empty());
}

// After "354" and "502" nothing of the data is kept, so the end of the data
// counts wherever it falls in a read: a client that sends its QUIT with the
// final "." is answered instead of waiting for ever.
TEST_F(Smtp, QuitWithTheEndOfDroppedDataIsAnswered) {
  Client c = OpenSmtp();
  EXPECT_EQ(Say(c, "RCPT TO:<bob@example.org>\r\n"), "501 Server Error\r\n");
  EXPECT_EQ(Say(c, "DATA\r\n"), "354 Enter your data, end with <crlf>.<crlf>\r\n");
  EXPECT_EQ(c.ReadLine(), "502 Server Error\r\n");
  c.Send("Subject: x\r\n\r\nbody\r\n.\r\nQUIT\r\n");
  EXPECT_EQ(c.ReadLine(), "221 Closing connection\r\n");
  EXPECT_EQ(c.ReadToClose(), "");
  EXPECT_TRUE(c.PeerClosed());
  EXPECT_TRUE(Files("mail").empty());
}

// A message that has passed more servers than any real route has is in a
// loop: refused at the end of its data, never stored. Only the header's
// Received fields count; ours makes one more on a message taken.
TEST_F(Smtp, ReceivedFieldsBeyondAHundredInTheHeaderAreALoop) {
  auto fields = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
      text += "Received: from hop" + std::to_string(i) + ".test\r\n\tby next.test; Sat, 19 Dec 2026 09:00:00 +0000\r\n";
    }
    return text;
  };
  struct Case {
    const char* label;
    std::string body;
    std::string reply;
  };
  const Case cases[] = {
      {"100 in the header", fields(100) + "Subject: far\r\n\r\nx\r\n", "250 OK\r\n"},
      {"101 in the header", fields(101) + "Subject: looped\r\n\r\nx\r\n",
       "554 5.4.6 Too many Received header fields: mail loop\r\n"},
      {"101 in the body", "Subject: quoted\r\n\r\n" + fields(101), "250 OK\r\n"},
  };
  int taken = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(SendMessage({"bob@example.org"}, c.body), c.reply);
    const bool accepted = c.reply.starts_with("250");
    if (accepted) {
      ASSERT_TRUE(WaitForRouted(++taken));
      const std::vector<std::string> mailbox = Files("mail/bob");
      ASSERT_EQ(mailbox.size(), 1u);
      EXPECT_EQ(WithoutReceived(server.ReadFile("mail/bob/" + mailbox[0])), Stored(c.body + ".\r\n"));
      std::filesystem::remove(server.Path("mail/bob/" + mailbox[0]));
    } else {
      EXPECT_TRUE(Files("mail/bob").empty());
    }
    for (const std::string& name : Files("mail")) {
      EXPECT_FALSE(name.ends_with(".in") || name.ends_with(".mhd")) << "left in the spool: " << name;
    }
  }
}
