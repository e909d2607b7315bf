// The relay's login at a smart host with the real binary: a sink of our own
// on loopback with one account, offering AUTH with or without STARTTLS. The
// login must go only over TLS, and a refused one must keep the mail.
#include <gtest/gtest.h>

#include "mail_fixture.h"
#include "smtp_sink.h"

using namespace e2e;

namespace {

const std::string kHelo = "relay.example.org";
const std::string kUser = "relay-user@provider.test";
const std::string kPassword = "c0rrect horse";
const std::string kEhlo = "EHLO " + kHelo + "\r\n";
const std::string kAfterLogin =
    "mail from:<sender@elsewhere.test>\r\nrcpt to:<far@remote.test>\r\nDATA\r\n"
    "Subject: auth\r\n\r\nhi\r\n.\r\nQUIT\r\n";
const std::string kPlain = "AUTH PLAIN " + Base64(std::string(1, '\0') + kUser + '\0' + kPassword) + "\r\n";
const std::string kLogin = "AUTH LOGIN\r\n" + Base64(kUser) + "\r\n" + Base64(kPassword) + "\r\n";

enum class Receiver { StartTls, NoStartTls, StartTlsRefused };

struct Case {
  const char* label;
  const char* relayTls;  // the setting, or nullptr for none
  Receiver receiver;
  const char* mechanisms;  // what the sink's AUTH offers
  std::string password;    // RelayPassword
  bool delivered;
  std::string conversation;  // the first (and only) one the sink saw; empty: none
  std::string logDetail;     // delivered: the TLS note; deferred: the reason
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

class RelayAuthTest : public MailServerTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    ASSERT_EQ(RunShell("cd '" + server.Dir() + "' && ASAN_OPTIONS=detect_leaks=0 '" + LARKPOST_BINARY +
                       "' --make-cert localhost >/dev/null")
                  .status,
              0);
  }

  SinkScript Script(Receiver receiver, const std::string& mechanisms) {
    SinkScript script;
    script.authUser = kUser;
    script.authPassword = kPassword;
    script.authMechanisms = mechanisms;
    if (receiver == Receiver::StartTlsRefused) script.starttls = "454 4.7.0 TLS not available\r\n";
    if (receiver != Receiver::NoStartTls) {
      script.tlsCertFile = server.Path("tls-cert.pem");
      script.tlsKeyFile = server.Path("tls-key.pem");
    }
    return script;
  }

  static std::vector<std::string> Settings(const SmtpSink& sink) {
    return {"HeloName=" + kHelo, "RelayHost=localhost:" + sink.HostPort().substr(sink.HostPort().find(':') + 1),
            "RelayUser=" + kUser};
  }

  bool Queued() const {
    for (const std::string& name : Files("mail")) {
      if (name.ends_with(".mhd") &&
          server.ReadFile("mail/" + name).find("rcpt to:<far@remote.test>") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Neither the password nor any base64 form of it reaches the log.
  void ExpectNoSecretLogged() const {
    const std::string secrets[] = {kPassword, Base64(kPassword), kPlain.substr(11, kPlain.size() - 13)};
    for (const std::string& line : server.Log()) {
      for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
};

TEST_P(RelayAuthTest, Login) {
  const Case& c = GetParam();
  SmtpSink sink("127.0.0.1", Script(c.receiver, c.mechanisms));
  std::vector<std::string> settings = Settings(sink);
  settings.push_back("RelayPassword=" + c.password);
  if (c.relayTls != nullptr) settings.push_back(std::string("RelayTls=") + c.relayTls);
  StartServer(settings);
  ASSERT_EQ(SendMessage({"far@remote.test"}, "Subject: auth\r\n\r\nhi\r\n"), "250 OK\r\n");

  if (!c.conversation.empty()) {
    ASSERT_TRUE(sink.WaitForEnded(1, 20s));
  }
  if (c.delivered) {
    ASSERT_TRUE(server.WaitForLog(
        "<far@remote.test> delivered to localhost [127.0.0.1]" + c.logDetail + ": 250 2.0.0 Ok: queued", 5s))
        << ::testing::PrintToString(server.Log());
    EXPECT_TRUE(Eventually([&] { return !Queued(); }));
  } else {
    ASSERT_TRUE(server.WaitForLog("<far@remote.test> deferred (" + c.logDetail + "), next try at ", 5s))
        << ::testing::PrintToString(server.Log());
    // The pass's rewrite of the header may still be under way.
    EXPECT_TRUE(Eventually([&] { return Queued(); })) << "kept for a later pass";
  }
  // A login never falls back to clear text: one conversation only.
  const std::vector<std::string> seen = sink.Conversations();
  if (!c.conversation.empty()) {
    const bool data = c.conversation.find("DATA\r\n") != std::string::npos;
    EXPECT_EQ(data ? WithoutReceived(seen) : seen, std::vector<std::string>{c.conversation});
  }
  EXPECT_EQ(seen.empty(), c.conversation.empty());
  ExpectNoSecretLogged();
}

// clang-format off
const Case kCases[] = {
    // No RelayTls and no certificate of our own would mean HELO in clear;
    // the login asks for TLS all the same.
    {"PlainOverStartTls", nullptr, Receiver::StartTls, "PLAIN LOGIN", kPassword,
     true, kEhlo + "STARTTLS\r\n" + kEhlo + kPlain + kAfterLogin, " (TLSv1.3)"},
    {"LoginWhenOnlyLoginIsOffered", "may", Receiver::StartTls, "LOGIN", kPassword,
     true, kEhlo + "STARTTLS\r\n" + kEhlo + kLogin + kAfterLogin, " (TLSv1.3)"},
    {"WrongPasswordDefers", "encrypt", Receiver::StartTls, "PLAIN", "wrong password",
     false, kEhlo + "STARTTLS\r\n" + kEhlo + "AUTH PLAIN " +
         Base64(std::string(1, '\0') + kUser + '\0' + "wrong password") + "\r\nQUIT\r\n",
     "login as " + kUser + " refused (535 5.7.8 Authentication credentials invalid)"},
    {"NoAuthMechanismWeKnowDefers", nullptr, Receiver::StartTls, "CRAM-MD5", kPassword,
     false, kEhlo + "STARTTLS\r\n" + kEhlo + "QUIT\r\n",
     "no AUTH PLAIN or LOGIN offered for the login as " + kUser + " (250-sink.test)"},
    // AUTH offered in clear is not taken, whatever RelayTls says.
    {"NoStartTlsSendsNoCredentials", "may", Receiver::NoStartTls, "PLAIN LOGIN", kPassword,
     false, kEhlo + "QUIT\r\n", "no STARTTLS offered, and the login never goes in clear (250-sink.test)"},
    {"RefusedStartTlsIsNotRetriedInClear", "may", Receiver::StartTlsRefused, "PLAIN LOGIN", kPassword,
     false, kEhlo + "STARTTLS\r\nQUIT\r\n", "STARTTLS refused (454 4.7.0 TLS not available)"},
    // A password that cannot be opened reads as empty: no conversation,
    // since without the login the smart host might refuse the mail for good.
    {"EmptyPasswordDefersUnsent", nullptr, Receiver::StartTls, "PLAIN", "",
     false, "", "RelayPassword is empty or cannot be opened, so no login as " + kUser},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, RelayAuthTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

// The password set at the console is stored sealed, and the relay opens it
// for the login.
class RelayAuthSealed : public RelayAuthTest {};

TEST_F(RelayAuthSealed, PasswordFromTheConsoleIsSealedAndUsed) {
  SmtpSink sink("127.0.0.1", Script(Receiver::StartTls, "PLAIN"));
  std::vector<std::string> settings = Settings(sink);
  settings.push_back("TelnetEnabled=TRUE");
  settings.push_back("TelnetPort=" + std::to_string(server.telnetPort));
  server.SeedSettings(settings);
  server.WriteFile("domain.ini", "example.org\r\n");
  server.WriteFile("popusers.ini", AccountLine("admin", HashOf("Adm1n"), "TO"), 0600);
  ASSERT_TRUE(server.Start());

  Client console;
  ASSERT_TRUE(console.Connect(server.telnetPort));
  console.ReadUntil("login:");
  console.Send("admin\r\n");
  console.ReadUntil("password:");
  console.Send("Adm1n\r\n");
  console.ReadUntil("\r\n> ");
  console.Send("setreg\r\n");
  console.ReadUntil("Keyname:");
  console.Send("RelayPassword\r\n");
  console.ReadUntil("Value: ");
  console.Send(kPassword + "\r\n");
  EXPECT_EQ(console.ReadUntil("\r\n> "), "\r\nNew value set\r\n> ") << "typed without echo";

  const std::string stored = server.ReadFile("registry.ini");
  EXPECT_EQ(stored.find(kPassword), std::string::npos) << stored;
  EXPECT_NE(stored.find("RelayPassword=sealed:"), std::string::npos) << stored;

  ASSERT_EQ(SendMessage({"far@remote.test"}, "Subject: auth\r\n\r\nhi\r\n"), "250 OK\r\n");
  ASSERT_TRUE(
      server.WaitForLog("<far@remote.test> delivered to localhost [127.0.0.1] (TLSv1.3): 250 2.0.0 Ok: queued", 20s))
      << ::testing::PrintToString(server.Log());
  // The connection stays open a few seconds for more mail before its QUIT.
  ASSERT_TRUE(sink.WaitForEnded(1, 20s));
  EXPECT_NE(sink.Conversations().front().find(kPlain), std::string::npos);
  ExpectNoSecretLogged();
}

}  // namespace
