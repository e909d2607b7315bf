// The submission conversation with real handshakes: AUTH offered only once
// encrypted, PLAIN and LOGIN, the refusals of a hostile exchange, the
// sender rule for the envelope and the From field, the fields added to a
// message that lacks them, and port 25 with and without SmtpAuthOnPort25.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/account_tables.h"
#include "core/base64_stream.h"
#include "platform/paths.h"
#include "reception/smtp_parse.h"
#include "reception/smtp_session.h"
#include "reception/submission.h"
#include "base64_encode.h"
#include "file_helpers.h"
#include "session_driver.h"

using namespace testing_support;

namespace {

// The host name and the size come from the registry.ini that SetUp writes, so a change there must
// be made here too. The reply has four lines, the count passed to Say with each EHLO that expects
// it.
constexpr char kEhloBeforeTls[] = "250-mx.example.org\r\n250-STARTTLS\r\n250-8BITMIME\r\n250 SIZE 100000\r\n";
// AUTH takes the place of STARTTLS once the connection is encrypted, so the number of lines stays
// at four.
constexpr char kEhloAfterTls[] = "250-mx.example.org\r\n250-AUTH PLAIN LOGIN\r\n250-8BITMIME\r\n250 SIZE 100000\r\n";
constexpr char kEnterData[] = "354 Enter your data, end with <crlf>.<crlf>\r\n";
constexpr char kPassword[] = "s3cret-Pw";

// The first field, the identity to act as, is left empty. The explicit length 1 is needed because
// a string built from "\0" alone would stop at the NUL and be empty.
std::string PlainResponse(const std::string& name, const std::string& password) {
  return Base64(std::string("\0", 1) + name + std::string("\0", 1) + password);
}

// Gives each test a scratch directory with settings, a fake server with two accounts and a session
// on the submission port. Tests that need a clean login state or other settings build their own
// servers with Fill and share the TLS credentials.
class Submission : public ::testing::Test {
 protected:
  void SetUp() override {
    Put("registry.ini", "[Software\\Larkpost]\nHeloName=mx.example.org\nSmtpMaxMessageSize=100000\n");
    // Each line maps an alias to an account: sales belongs to bob and rob to carol. The sender
    // tests need one alias on each side.
    Put("forward.ctl", "sales bob\r\nrob carol\r\n");
    std::filesystem::create_directories("mail/bob");
    Fill(server);
    tls = TestCredentials();
    ASSERT_NE(tls, nullptr);
    server.tls = tls;
  }
  // The names are stored in capitals while the clients log in as "bob", so each login also shows
  // that case is ignored. Carol is there to be the account whose addresses bob may not use.
  void Fill(FakeServer& s) {
    s.domains.push_back("example.org");
    s.users.push_back(UserRecord{"", "BOB", HashPassword(kPassword), ""});
    s.users.push_back(UserRecord{"", "CAROL", HashPassword("other"), ""});
  }
  // EHLO, STARTTLS, the handshake and EHLO again.
  static void Encrypt(SessionDriver& s) {
    // A failed ASSERT leaves only this helper, not the test that called it, so the first mismatch
    // reported is the one to look at.
    ASSERT_EQ(s.Say("EHLO client\r\n", 4), kEhloBeforeTls);
    ASSERT_EQ(s.Say("STARTTLS\r\n"), "220 Ready to start TLS\r\n");
    ASSERT_TRUE(s.Handshake());
    ASSERT_EQ(s.Say("EHLO client\r\n", 4), kEhloAfterTls);
  }
  static void LogIn(SessionDriver& s) {
    // Encryption has to come first, since AUTH on a plain connection is refused with 538.
    Encrypt(s);
    ASSERT_EQ(s.Say("AUTH PLAIN " + PlainResponse("bob", kPassword) + "\r\n"),
              "235 2.7.0 Authentication successful\r\n");
  }
  // Sends a whole message; the reply to its end.
  static std::string Send(SessionDriver& s, const std::string& from, const std::string& to, const std::string& data) {
    // The first refusal is returned at once, so a caller can compare the result with a reply to
    // MAIL or RCPT as well as with the one to the data.
    std::string reply = s.Say("MAIL FROM:<" + from + ">\r\n");
    if (reply != "250 OK\r\n") return reply;
    reply = s.Say("RCPT TO:<" + to + ">\r\n");
    if (reply != "250 OK\r\n") return reply;
    // This text is no server reply, so it fails whatever comparison the caller makes.
    if (s.Say("DATA\r\n") != kEnterData) return "no 354";
    // The data must bring its own closing dot line, or no reply comes.
    return s.Say(data);
  }
  // Lists messages still in the spool itself; those delivered to a mailbox below it, such as
  // mail/bob, are not included.
  static std::vector<std::string> Spooled() { return platform::ListFiles("mail", "*.in"); }
  bool LogHas(const std::string& part) const {
    for (const std::string& line : server.logged) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Declared first, so it is set up before the other members and removed after them.
  ScopedTempDir dir;
  std::shared_ptr<platform::TlsCredentials> tls;
  FakeServer server;
  // Holds on to the server above, which must therefore be declared earlier: members are destroyed
  // in reverse order, and the session goes first.
  SessionDriver smtp{server, ConnectionKind::Submission, ProcessSmtpRead};
};

TEST_F(Submission, PlainWithAndWithoutInitialResponseAndLogin) {
  // The steps leave out CR LF, which the loop adds. In the authzid case the length 8 covers "bob",
  // NUL, "Bob", NUL, and the two names count as the same account although their case differs.
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> steps;  // client line, server reply
  } cases[] = {
      {"PLAIN with initial response",
       {{"AUTH PLAIN " + PlainResponse("bob", kPassword), "235 2.7.0 Authentication successful\r\n"}}},
      {"PLAIN after a 334",
       {{"AUTH PLAIN", "334 \r\n"}, {PlainResponse("bob", kPassword), "235 2.7.0 Authentication successful\r\n"}}},
      {"PLAIN, authzid the same account",
       {{"auth plain " + Base64(std::string("bob\0Bob\0", 8) + kPassword), "235 2.7.0 Authentication successful\r\n"}}},
      {"LOGIN",
       {{"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
        {Base64("bob"), "334 UGFzc3dvcmQ6\r\n"},
        {Base64(kPassword), "235 2.7.0 Authentication successful\r\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new server and session for each case, because a session that has logged in answers any
    // further AUTH with 503.
    FakeServer fresh;
    Fill(fresh);
    fresh.tls = tls;
    SessionDriver s(fresh, ConnectionKind::Submission, ProcessSmtpRead);
    Encrypt(s);
    for (const auto& [line, reply] : c.steps) EXPECT_EQ(s.Say(line + "\r\n"), reply);
    EXPECT_EQ(s.Say("AUTH PLAIN " + PlainResponse("bob", kPassword) + "\r\n"), "503 5.5.1 Already authenticated\r\n");
    EXPECT_EQ(Send(s, "bob@example.org", "someone@far.test", "Subject: hi\r\nFrom: bob@example.org\r\n\r\nx\r\n.\r\n"),
              "250 OK\r\n")
        << "a logged-in client relays";
    // The password must not reach the log in any form it was sent: in clear, inside a PLAIN
    // response, or encoded by itself as LOGIN sends it.
    for (const std::string& line : fresh.logged) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
      EXPECT_EQ(line.find(PlainResponse("bob", kPassword)), std::string::npos) << line;
      EXPECT_EQ(line.find(Base64(kPassword)), std::string::npos) << line;
    }
  }
}

TEST_F(Submission, HostileExchangesGetTheirRepliesAndNothingIsQueued) {
  // An unknown name gets the same 535 as a wrong password, so the reply does not tell which
  // accounts exist. The authzid case has bob's correct password, its length 10 covering "carol",
  // NUL, "bob", NUL, and fails only because it asks to act as carol. AUTH LOGIN with the name on
  // the same line goes straight to the second prompt.
  struct Case {
    const char* label;
    bool encrypt;
    std::vector<std::pair<std::string, std::string>> steps;
  } cases[] = {
      {"wrong password",
       true,
       {{"AUTH PLAIN " + PlainResponse("bob", "guess"), "535 5.7.8 Authentication credentials invalid\r\n"}}},
      {"no such account",
       true,
       {{"AUTH LOGIN " + Base64("nobody"), "334 UGFzc3dvcmQ6\r\n"},
        {Base64(kPassword), "535 5.7.8 Authentication credentials invalid\r\n"}}},
      {"another account's authzid",
       true,
       {{"AUTH PLAIN " + Base64(std::string("carol\0bob\0", 10) + kPassword),
         "535 5.7.8 Authentication credentials invalid\r\n"}}},
      {"AUTH before STARTTLS",
       false,
       {{"EHLO client", kEhloBeforeTls},
        {"AUTH PLAIN " + PlainResponse("bob", kPassword),
         "538 5.7.11 Encryption required for requested authentication mechanism\r\n"}}},
      {"cancelled", true, {{"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"}, {"*", "501 5.0.0 Authentication cancelled\r\n"}}},
      {"base64 garbage",
       true,
       {{"AUTH PLAIN", "334 \r\n"}, {"%%not base64%%", "501 5.5.2 Cannot decode response\r\n"}}},
      {"unknown mechanism", true, {{"AUTH CRAM-MD5", "504 5.5.4 Unrecognized authentication type\r\n"}}},
      {"over-long line",
       true,
       {{"AUTH PLAIN " + std::string(13000, 'A'), "500 5.5.6 Authentication Exchange line is too long\r\n"}}},
      {"MAIL FROM without AUTH", true, {{"MAIL FROM:<bob@example.org>", "530 5.7.0 Authentication required\r\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeServer fresh;
    Fill(fresh);
    fresh.tls = tls;
    SessionDriver s(fresh, ConnectionKind::Submission, ProcessSmtpRead);
    // The case that tries AUTH unencrypted sends its own EHLO as its first step.
    if (c.encrypt) Encrypt(s);
    int lines = 1;
    for (const auto& [line, reply] : c.steps) {
      // The expected reply tells how many lines to wait for: four for the EHLO, one for the
      // others.
      lines = static_cast<int>(std::count(reply.begin(), reply.end(), '\n'));
      EXPECT_EQ(s.Say(line + "\r\n", lines), reply);
    }
    // Were the session still waiting for an AUTH response, it would take NOOP for base64 and
    // answer with an error.
    EXPECT_EQ(s.Say("NOOP\r\n"), "220 OK\r\n") << "the conversation goes on as commands";
    // None of the exchanges may leave the session logged in, and the 530 proves that it is not.
    EXPECT_EQ(s.Say("MAIL FROM:<bob@example.org>\r\n"), "530 5.7.0 Authentication required\r\n");
    EXPECT_TRUE(Spooled().empty());
    for (const std::string& line : fresh.logged) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
      EXPECT_EQ(line.find("guess"), std::string::npos) << line;
    }
  }
}

TEST_F(Submission, FailedLoginsAreLoggedWithNameAndAddressAndCountInTheSlowdown) {
  Encrypt(smtp);
  EXPECT_EQ(smtp.Say("AUTH PLAIN " + PlainResponse("bob", "guess") + "\r\n"),
            "535 5.7.8 Authentication credentials invalid\r\n");
  // The log gives the account's stored name, BOB, not the "bob" the client sent.
  EXPECT_TRUE(server.Logged("SMTP login failed, wrong password for user BOB from 127.0.0.1"));
  EXPECT_TRUE(LogHas("Received [0]AUTH PLAIN (credentials)"));
  // Together with the failure above this makes five, enough for the slowdown to have begun.
  for (int i = 0; i < 4; ++i) smtp.Say("AUTH PLAIN " + PlainResponse("bob", "guess") + "\r\n");
  EXPECT_TRUE(LogHas("Logins from 127.0.0.1 slowed"));
  // Held meanwhile: the NOOP sent while the answer waits is answered after it.
  EXPECT_EQ(smtp.Say("AUTH PLAIN " + PlainResponse("bob", kPassword) + "\r\n", 1, 100), "");
  // The correct password is accepted late, not refused. Two lines are awaited here because the
  // login's answer comes first and NOOP's after it, in the order they were sent.
  EXPECT_EQ(smtp.Say("NOOP\r\n", 2, 5000), "235 2.7.0 Authentication successful\r\n220 OK\r\n");
  EXPECT_TRUE(server.Logged("SMTP login: BOB from 127.0.0.1"));
}

TEST_F(Submission, TheSenderMustBeAnAddressOfTheAccount) {
  LogIn(smtp);
  // All cases use one logged-in session. An alias counts as the account's own address, and the
  // host must be one the server handles. The null sender belongs to no account and is refused too.
  struct Case {
    const char* label;
    std::string from;
    const char* reply;
  } cases[] = {
      {"its name", "bob@example.org", "250 OK\r\n"},
      {"its name, other case", "Bob@EXAMPLE.org", "250 OK\r\n"},
      {"an alias of it", "Sales@example.org", "250 OK\r\n"},
      {"another account", "carol@example.org",
       "550 5.7.1 Sender address is not an address of the authenticated account\r\n"},
      {"another account's alias", "rob@example.org",
       "550 5.7.1 Sender address is not an address of the authenticated account\r\n"},
      {"a host not served", "bob@elsewhere.test",
       "550 5.7.1 Sender address is not an address of the authenticated account\r\n"},
      {"the null sender", "", "550 5.7.1 Sender address is not an address of the authenticated account\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(smtp.Say("MAIL FROM:<" + c.from + ">\r\n"), c.reply);
    // Drops a sender that was accepted, so that the next MAIL FROM starts a new transaction.
    smtp.Say("RSET\r\n");
  }
  EXPECT_TRUE(Spooled().empty());
}

TEST_F(Submission, TheFromHeaderMustBeAnAddressOfTheAccount) {
  LogIn(smtp);
  constexpr char kForged[] = "550 5.7.1 From header is not an address of the authenticated account\r\n";
  // The envelope sender is bob's in each case, so only the header decides. Every address in From
  // has to belong to the account, and a message without the field is refused. Quoted text is not
  // searched for addresses: the comma in "Sales, the team" separates nothing, and the bracketed
  // address in the last quoted name does not hide carol's.
  struct Case {
    const char* label;
    std::string header;
    const char* reply;
  } cases[] = {
      {"display name and alias", "From: \"Sales, the team\" <sales@example.org>\r\n", "250 OK\r\n"},
      {"folded", "From: Bob\r\n <bob@example.org>\r\n", "250 OK\r\n"},
      {"another account", "From: Carol <carol@example.org>\r\n", kForged},
      {"one of two is not", "From: bob@example.org, carol@example.org\r\n", kForged},
      {"a bracket in the name", "From: \"<bob@example.org>\" <carol@example.org>\r\n", kForged},
      {"none", "Subject: no from\r\n", kForged},
  };
  std::size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Send(smtp, "bob@example.org", "someone@far.test", c.header + "\r\nbody\r\n.\r\n"), c.reply);
    if (std::string(c.reply) == "250 OK\r\n") ++stored;
    // After an accepted message this waits for it to be relayed; after a refused one the counts
    // are already equal and it passes at once.
    EXPECT_TRUE(PumpUntil([&] { return server.relayed.size() == stored; }));
  }
  EXPECT_EQ(smtp.Say("NOOP\r\n"), "220 OK\r\n");
  // Checked again at the end, so a refused message that was relayed late would still be noticed.
  EXPECT_EQ(server.relayed.size(), 2u);
}

TEST_F(Submission, DateAndMessageIdAreAddedWhenMissing) {
  LogIn(smtp);
  // The recipient is bob himself, which puts the stored message in mail/bob where its final text
  // can be read.
  ASSERT_EQ(
      Send(smtp, "bob@example.org", "bob@example.org", "From: bob@example.org\r\nSubject: s\r\n\r\nbody\r\n.\r\n"),
      "250 OK\r\n");
  ASSERT_EQ(Send(smtp, "bob@example.org", "bob@example.org",
                 "From: bob@example.org\r\nDate: Fri, 1 Jan 2027 10:00:00 +0000\r\nMessage-ID: <own@client>\r\n"
                 "\r\nbody\r\n.\r\n"),
            "250 OK\r\n");
  std::vector<std::string> files = platform::ListFiles("mail/bob", "*.in");
  ASSERT_EQ(files.size(), 2u);
  // Stored in text mode: each CR LF as CR CR LF.
  std::string both = Slurp("mail/bob/" + files[0]) + Slurp("mail/bob/" + files[1]);
  // Takes one CR out of each CR CR LF until none is left, so the searches below can use plain CR
  // LF. The two files are joined because their order in the listing does not matter.
  for (std::size_t at; (at = both.find("\r\r\n")) != std::string::npos;) both.erase(at, 1);
  auto count = [&both](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = both.find(text); at != std::string::npos; at = both.find(text, at + 1)) ++n;
    return n;
  };
  // The added fields stand at the end of the header, before its empty line.
  EXPECT_NE(both.find("Subject: s\r\nDate: "), std::string::npos) << both;
  // The added Message-ID ends in the configured host name, and being followed by the empty line
  // shows that it is the last field.
  EXPECT_NE(both.find("@mx.example.org>\r\n\r\nbody"), std::string::npos) << both;
  // The LF in front ties the match to the start of a line. One added field and the client's own
  // make 2; a field wrongly added to the second message would make 3.
  EXPECT_EQ(count("\nDate: "), 2u) << "none added to the second" << both;
  EXPECT_EQ(count("\nMessage-ID: "), 2u) << both;
}

TEST_F(Submission, AHeaderBeyondItsBoundIsRefused) {
  LogIn(smtp);
  ASSERT_EQ(smtp.Say("MAIL FROM:<bob@example.org>\r\n"), "250 OK\r\n");
  ASSERT_EQ(smtp.Say("RCPT TO:<x@far.test>\r\n"), "250 OK\r\n");
  ASSERT_EQ(smtp.Say("DATA\r\n"), kEnterData);
  // Each field is 8 + 900 + 2 = 910 bytes, so the header passes the bound through its total size,
  // by no more than one field, and not through a single huge line.
  std::string field = "X-Long: " + std::string(900, 'y') + "\r\n";
  std::string header = "From: bob@example.org\r\n";
  while (header.size() <= kMaxHeaderBlock) header += field;
  EXPECT_EQ(smtp.Say(header + "\r\nbody\r\n.\r\n"), "552 5.3.4 Message header too long\r\n");
  // Shows that nothing of the refused message is left over to be read as commands.
  EXPECT_EQ(smtp.Say("NOOP\r\n"), "220 OK\r\n");
  // Waits for the spool to empty, since the files need not be gone by the time the refusal
  // arrives.
  EXPECT_TRUE(PumpUntil([] { return Spooled().empty(); }));
}

TEST_F(Submission, PortTwentyFiveOffersAuthOnlyWhenTold) {
  FakeServer plain;
  Fill(plain);
  plain.tls = tls;
  {
    // The inner block ends this session before registry.ini is replaced for the second server.
    SessionDriver s(plain, ConnectionKind::Smtp, ProcessSmtpRead);
    ASSERT_EQ(s.Say("EHLO client\r\n", 4), kEhloBeforeTls);
    ASSERT_EQ(s.Say("STARTTLS\r\n"), "220 Ready to start TLS\r\n");
    ASSERT_TRUE(s.Handshake());
    // Three lines this time, as neither STARTTLS nor AUTH is offered; the AUTH that follows is
    // treated as an unknown command.
    EXPECT_EQ(s.Say("EHLO client\r\n", 3), "250-mx.example.org\r\n250-8BITMIME\r\n250 SIZE 100000\r\n");
    EXPECT_EQ(s.Say("AUTH PLAIN " + PlainResponse("bob", kPassword) + "\r\n"), "500 Command not recognized\r\n");
    EXPECT_EQ(s.Say("MAIL FROM:<anyone@far.test>\r\n"), "250 OK\r\n") << "port 25's conversation as ever";
    EXPECT_EQ(s.Say("RCPT TO:<x@far.test>\r\n"), "250 OK\r\n") << "loopback is a trusted network";
  }
  // RelayNetworks leaves out the loopback address the client comes from. Without that, the message
  // to far.test would be accepted for its network and prove nothing about the login.
  Put("registry.ini",
      "[Software\\Larkpost]\nHeloName=mx.example.org\nSmtpMaxMessageSize=100000\nSmtpAuthOnPort25=TRUE\n"
      "RelayNetworks=10.9.9.0/24\n");
  FakeServer told;
  Fill(told);
  told.tls = tls;
  SessionDriver s(told, ConnectionKind::Smtp, ProcessSmtpRead);
  LogIn(s);
  // Once logged in, a client on port 25 is held to the same sender rule as on the submission port.
  EXPECT_EQ(s.Say("MAIL FROM:<carol@example.org>\r\n"),
            "550 5.7.1 Sender address is not an address of the authenticated account\r\n");
  EXPECT_EQ(Send(s, "bob@example.org", "x@far.test", "From: bob@example.org\r\n\r\nb\r\n.\r\n"), "250 OK\r\n");
  std::vector<std::string> files = Spooled();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Slurp("mail/" + files[0]).find("Message-ID:"), std::string::npos) << "port 25 adds no fields";
}

TEST(SmtpAuthParse, StrictBase64AndPlainResponses) {
  std::string out;
  EXPECT_TRUE(DecodeBase64("Ym9i", out));
  EXPECT_EQ(out, "bob");
  EXPECT_TRUE(DecodeBase64("Ym8=", out));
  EXPECT_EQ(out, "bo");
  // A lone "=" is how SMTP AUTH writes an empty response, so it decodes to nothing, while an empty
  // string is an error. The strings refused below have a wrong length, misplaced padding or a
  // character outside the alphabet.
  EXPECT_TRUE(DecodeBase64("=", out));
  EXPECT_EQ(out, "");
  for (const char* bad : {"Ym9", "Ym9i!", "Y=9i", "Ym9i====", "", "Ym 9i"}) EXPECT_FALSE(DecodeBase64(bad, out)) << bad;
  PlainCredentials plain;
  EXPECT_TRUE(ReadPlainResponse(std::string("\0bob\0pw", 7), plain));
  EXPECT_EQ(plain.authcid, "bob");
  EXPECT_EQ(plain.password, "pw");
  // A PLAIN response needs exactly two NULs and a name between them. This one has a single NUL,
  // the next an empty name, and the last a third NUL. The lengths are spelled out because the
  // literals contain NULs.
  EXPECT_FALSE(ReadPlainResponse(std::string("bob\0pw", 6), plain));
  EXPECT_FALSE(ReadPlainResponse(std::string("\0\0pw", 4), plain));
  EXPECT_FALSE(ReadPlainResponse(std::string("\0a\0b\0c", 6), plain));
}

}  // namespace
