// POP3 and WebMail with a certificate loaded: CAPA offers STLS only while
// it would be taken, STLS refusals, the upgrade that forgets what was sent
// with it, and WebMail's clear port pointing to its TLS port.
#include <gtest/gtest.h>

#include "core/account_tables.h"
#include "mailbox/pop3_session.h"
#include "mailbox/webmail.h"
#include "file_helpers.h"
#include "session_driver.h"

using namespace testing_support;

namespace {

// Drives POP3 and WebMail sessions against a fake server that holds a test certificate, and
// compares the replies byte for byte. The fixture writes the settings and one user, then loads the
// credentials. The tests open a session on that server and send commands in an order that matters,
// since what CAPA lists and how STLS is answered depend on login, on the TLS state and on the
// certificate. The WebMail tests rewrite the settings for each case before the session opens,
// because the settings decide between a redirect and a page.
constexpr char kCapaHead[] = "+OK Capability list follows\r\nUSER\r\nTOP\r\nUIDL\r\n";
// The number given to Say with CAPA is the count of reply lines: four from the head, then STLS,
// IMPLEMENTATION and the closing dot make 7, and 6 without STLS.
const std::string kCapaWithStls = std::string(kCapaHead) + "STLS\r\nIMPLEMENTATION Larkpost\r\n.\r\n";
const std::string kCapaWithout = std::string(kCapaHead) + "IMPLEMENTATION Larkpost\r\n.\r\n";

class MailboxTls : public ::testing::Test {
 protected:
  // The user is stored as BOB while the tests log in as bob, so the name is matched without regard
  // to case. A failed ASSERT here keeps the test body from running, so no test goes on without a
  // certificate.
  void SetUp() override {
    Put("registry.ini", "[Software\\Larkpost]\nHeloName=mx.example.org\n");
    server.users.push_back(UserRecord{"", "BOB", HashPassword("pw"), ""});
    server.tls = TestCredentials();
    ASSERT_NE(server.tls, nullptr);
  }
  ScopedTempDir dir;
  FakeServer server;
};

TEST_F(MailboxTls, CapaOffersStlsBeforeLoginAndTheUpgradeOnly) {
  SessionDriver pop3(server, ConnectionKind::Pop3, ProcessPop3Read);
  EXPECT_EQ(pop3.Say("CAPA\r\n", 7), kCapaWithStls);
  EXPECT_EQ(pop3.Say("USER bob\r\n"), "+OK user accepted\r\n");
  EXPECT_EQ(pop3.Say("CAPA\r\n", 7), kCapaWithStls) << "named, not logged in";
  // Both commands go out in one send, and exactly one reply may come back. A PASS carried over the
  // handshake would be a command sent in clear but obeyed under TLS.
  EXPECT_EQ(pop3.Say("STLS\r\nPASS pw\r\n"), "+OK Begin TLS negotiation\r\n");
  ASSERT_TRUE(pop3.Handshake());
  EXPECT_EQ(pop3.Replies(1, 300), "") << "the PASS sent with STLS is not taken";
  EXPECT_EQ(pop3.Say("PASS pw\r\n"), "-ERR unknown command\r\n") << "the user named before is forgotten";
  EXPECT_EQ(pop3.Say("CAPA\r\n", 6), kCapaWithout);
  EXPECT_EQ(pop3.Say("STLS\r\n"), "-ERR TLS already active\r\n");
  EXPECT_EQ(pop3.Say("USER bob\r\n"), "+OK user accepted\r\n");
  EXPECT_EQ(pop3.Say("PASS pw\r\n"), "+OK welcome\r\n");
}

TEST_F(MailboxTls, StlsRefusedAfterLoginAndWithoutCertificate) {
  SessionDriver pop3(server, ConnectionKind::Pop3, ProcessPop3Read);
  EXPECT_EQ(pop3.Say("USER bob\r\n"), "+OK user accepted\r\n");
  EXPECT_EQ(pop3.Say("PASS pw\r\n"), "+OK welcome\r\n");
  EXPECT_EQ(pop3.Say("CAPA\r\n", 6), kCapaWithout);
  EXPECT_EQ(pop3.Say("STLS\r\n"), "-ERR STLS only before login\r\n");
  EXPECT_EQ(pop3.Say("STAT\r\n"), "+OK 0 0\r\n") << "still logged in, in clear";

  // The session stays open while the server loses its credentials, so the next replies show that
  // the certificate is looked up per command and not remembered from the start of the session.
  server.tls.reset();
  EXPECT_EQ(pop3.Say("RSET\r\n"), "+OK done\r\n");
  EXPECT_EQ(pop3.Say("CAPA\r\n", 6), kCapaWithout);
  EXPECT_EQ(pop3.Say("STLS\r\n"), "-ERR unknown command\r\n") << "unknown, as without TLS";
  EXPECT_FALSE(pop3.Socket().TlsStarted());
}

struct RedirectCase {
  const char* label;
  const char* settings;
  bool tls;
  const char* request;
  // In the redirect cases this is just the target that follows "Location: ", with `moved` put in
  // front for the comparison; in the page cases it is the whole status line.
  const char* start;  // what the answer begins with
};

TEST_F(MailboxTls, ClearWebMailPointsToTheTlsPort) {
  const char* moved = "HTTP/1.0 301 Moved Permanently\r\nLocation: ";
  const RedirectCase cases[] = {
      {"Host header, port stripped", "WebMailTlsOnly=TRUE\nWebMailTlsPort=8443\n", true,
       "GET /bob?x=1 HTTP/1.0\r\nHost: mail.example.org:8080\r\n\r\n", "https://mail.example.org:8443/bob?x=1\r\n"},
      {"no Host header: the server's name", "WebMailTlsOnly=TRUE\nWebMailTlsPort=8443\n", true,
       "GET / HTTP/1.0\r\n\r\n", "https://mx.example.org:8443/\r\n"},
      {"a Host header that is no host name", "WebMailTlsOnly=TRUE\nWebMailTlsPort=8443\n", true,
       "GET /bob HTTP/1.0\r\nHost: evil.test/x@y\r\n\r\n", "https://mx.example.org:8443/bob\r\n"},
      {"any method", "WebMailTlsOnly=TRUE\nWebMailTlsPort=8443\n", true, "POST / HTTP/1.0\r\n\r\n",
       "https://mx.example.org:8443/\r\n"},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.label);
    Put("registry.ini", std::string("[Software\\Larkpost]\nHeloName=mx.example.org\n") + c.settings);
    SessionDriver web(server, ConnectionKind::WebMail, ProcessWebMailRead);
    // Six lines are read, the last being the empty one that ends the header.
    std::string answer = web.Say(c.request, 6);
    EXPECT_EQ(answer.substr(0, std::strlen(moved) + std::strlen(c.start)), std::string(moved) + c.start);
    EXPECT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n") << "no page";
  }
}

TEST_F(MailboxTls, WebMailServesPagesWhereNoRedirectApplies) {
  const RedirectCase cases[] = {
      {"switch off", "WebMailTlsPort=8443\n", true, "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
      {"switch not exactly TRUE", "WebMailTlsOnly=true\nWebMailTlsPort=8443\n", true, "GET / HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\n"},
      {"no TLS port", "WebMailTlsOnly=TRUE\n", true, "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
      {"no certificate", "WebMailTlsOnly=TRUE\nWebMailTlsPort=8443\n", false, "GET / HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\n"},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.label);
    Put("registry.ini", std::string("[Software\\Larkpost]\n") + c.settings);
    // A server of its own starts with no certificate, so the case with tls false needs nothing
    // taken away, and the fixture's credentials stay as they are for the other cases.
    FakeServer fresh;
    if (c.tls) fresh.tls = server.tls;
    SessionDriver web(fresh, ConnectionKind::WebMail, ProcessWebMailRead);
    EXPECT_EQ(web.Say(c.request), c.start);
  }
}

}  // namespace
