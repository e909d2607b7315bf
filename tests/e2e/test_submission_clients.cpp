// Mail clients submitting with a login over TLS to the real binary: swaks,
// msmtp, curl and Python's smtplib on the submission port (STARTTLS) and on
// 465 (implicit TLS); each message arrives in the mailbox. Then hostile
// exchanges over the wire, as a table: each its reply, nothing queued, and
// the password never in the log. A client that is not installed skips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls_fixture.h"

using namespace e2e;

namespace {

// Goes unquoted into shell commands and msmtprc, so keep it free of spaces, quotes and other shell
// characters.
constexpr char kPassword[] = "Sub7-mission";

class SubmissionClients : public MailServerTest {
 protected:
  // Runs anew for each test, so no login, message or log line carries over. Start comes last
  // because the settings name both ports, the certificate and the key.
  void SetUp() override {
    submission = FreePort();
    smtps = FreePort();
    MakeCert(server, "localhost");
    server.SeedSettings({"SubmissionPort=" + std::to_string(submission), "SmtpsPort=" + std::to_string(smtps),
                         "TlsCertFile=tls-cert.pem", "TlsKeyFile=tls-key.pem"});
    server.WriteFile("domain.ini", "example.org\r\n");
    // carol has an account too, so the forged sender and From header in the hostile cases name a
    // real local user, just not the one logged in.
    server.WriteFile("popusers.ini",
                     AccountLine("bob", HashOf(kPassword), "") + AccountLine("carol", HashOf("other"), ""), 0600);
    ASSERT_TRUE(server.Start());
  }

  // Nothing of the password reached the log, in clear or in base64.
  void ExpectSecretNotLogged() {
    for (const std::string& line : server.Log()) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
      // The length 5 keeps the NULs, which would otherwise end the string at once. This form needs
      // its own search: base64 works in groups of three bytes, and after a five-byte prefix the
      // password starts inside a group, so its text differs from that of the password encoded
      // alone, as AUTH LOGIN sends it.
      EXPECT_EQ(line.find(Base64(std::string("\0bob\0", 5) + kPassword)), std::string::npos) << line;
      EXPECT_EQ(line.find(Base64(kPassword)), std::string::npos) << line;
    }
  }

  int submission = 0, smtps = 0;
};

}  // namespace

TEST_F(SubmissionClients, RealClientsLogInAndSend) {
  EXPECT_TRUE(server.HasLog("Port " + std::to_string(submission) + " (Submission) ready"));
  EXPECT_TRUE(server.HasLog("Port " + std::to_string(smtps) + " (Submission over TLS) ready"));
  std::string sub = std::to_string(submission);
  // Mode 0600 because the file holds the password in clear, and msmtp checks the permissions of
  // such a file.
  server.WriteFile("msmtprc",
                   "account default\nhost 127.0.0.1\nport " + sub +
                       "\nfrom bob@example.org\nauth plain\nuser bob\npassword " + kPassword +
                       "\ntls on\ntls_starttls on\ntls_certcheck off\ntimeout 20\n",
                   0600);
  server.WriteFile("curl.txt", "From: bob@example.org\r\nSubject: by curl\r\n\r\ncurl body\r\n");
  server.WriteFile("msmtp.txt", "From: Bob <bob@example.org>\r\nSubject: by msmtp\r\n\r\nmsmtp body\r\n");
  // Trusts the server's own certificate as its CA, found by relative name after the cd below. The
  // host name check is off because the certificate is made for localhost while the client connects
  // to 127.0.0.1.
  server.WriteFile("login.py",
                   "import smtplib, ssl, sys\n"
                   "ctx = ssl.create_default_context(cafile='tls-cert.pem')\n"
                   "ctx.check_hostname = False\n"
                   "smtp = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=20)\n"
                   "smtp.starttls(context=ctx)\n"
                   "print(smtp.login('bob', sys.argv[2]))\n"
                   "smtp.sendmail('bob@example.org', ['bob@example.org'],\n"
                   "              b'From: bob@example.org\\r\\nSubject: by smtplib\\r\\n\\r\\nsmtplib body\\r\\n')\n"
                   "smtp.quit()\n");
  std::string swaks =
      "swaks --server 127.0.0.1 --timeout 20 --from bob@example.org --to bob@example.org "
      "--auth-user bob --auth-password " +
      std::string(kPassword);
  // The last field of each entry repeats the Subject its client sends, so the two must change
  // together. With swaks, --tls upgrades by STARTTLS and --tlsc speaks TLS from the first byte;
  // curl's --ssl-reqd makes it fail rather than go on in clear.
  SendWithEach({
      {"swaks", swaks + " --auth PLAIN --tls --port " + sub + " --header 'Subject: by swaks PLAIN'", "by swaks PLAIN"},
      {"swaks", swaks + " --auth LOGIN --tlsc --port " + std::to_string(smtps) + " --header 'Subject: by swaks LOGIN'",
       "by swaks LOGIN"},
      {"msmtp", "msmtp -C '" + server.Path("msmtprc") + "' bob@example.org < '" + server.Path("msmtp.txt") + "'",
       "by msmtp"},
      {"curl",
       "curl -s -S -k --max-time 20 --ssl-reqd --login-options AUTH=PLAIN -u bob:" + std::string(kPassword) +
           " smtp://127.0.0.1:" + sub + " --mail-from bob@example.org --mail-rcpt bob@example.org -T '" +
           server.Path("curl.txt") + "'",
       "by curl"},
      {"python3", "cd '" + server.Dir() + "' && python3 login.py " + sub + " " + kPassword, "by smtplib"},
  });
  // The clients log in as bob; the log shows the name in upper case.
  EXPECT_TRUE(server.HasLog("SMTP login: BOB from 127.0.0.1"));
  ExpectSecretNotLogged();
}

// Each case: what the client sends after its upgrade (or in clear), and the
// reply code the last line gets.
TEST_F(SubmissionClients, HostileExchangesAreRefused) {
  if (!Installed("python3")) GTEST_SKIP() << "python3 is not installed";
  // Sends each argument after the port as a raw line and reads one reply for it, but prints only
  // the last. The message after DATA is therefore a single argument ending in a dot, which the
  // added CR LF turns into the end of data.
  server.WriteFile("hostile.py",
                   "import base64, smtplib, ssl, sys\n"
                   "tls, lines = sys.argv[1] == 'tls', sys.argv[2:]\n"
                   "smtp = smtplib.SMTP('127.0.0.1', int(lines.pop(0)), timeout=20)\n"
                   "smtp.ehlo('client.test')\n"
                   "if tls:\n"
                   "    smtp.starttls(context=ssl._create_unverified_context())\n"
                   "    smtp.ehlo('client.test')\n"
                   "for line in lines:\n"
                   "    smtp.send(line.encode() + b'\\r\\n')\n"
                   "    code, text = smtp.getreply()\n"
                   "print(code, text.decode())\n");
  // Builds NUL, name, NUL, password; the explicit length 1 is needed because "\0" alone would make
  // an empty string.
  auto plain = [](const std::string& name, const std::string& password) {
    return Base64(std::string("\0", 1) + name + std::string("\0", 1) + password);
  };
  // Only the reply to the last line is compared, so earlier lines just lead up to it. AUTH before
  // STARTTLS carries the right password, which leaves the clear connection as the reason for
  // refusal.
  struct Case {
    const char* label;
    bool tls;
    std::vector<std::string> lines;
    const char* reply;
  } cases[] = {
      {"a wrong password", true, {"AUTH PLAIN " + plain("bob", "guess")}, "535 5.7.8"},
      {"AUTH before STARTTLS", false, {"AUTH PLAIN " + plain("bob", kPassword)}, "538 5.7.11"},
      {"a forged envelope sender",
       true,
       {"AUTH PLAIN " + plain("bob", kPassword), "MAIL FROM:<carol@example.org>"},
       "550 5.7.1"},
      {"a forged From header",
       true,
       {"AUTH PLAIN " + plain("bob", kPassword), "MAIL FROM:<bob@example.org>", "RCPT TO:<x@far.test>", "DATA",
        "From: carol@example.org\r\n\r\nforged\r\n."},
       "550 5.7.1"},
      {"a cancelled AUTH", true, {"AUTH LOGIN", Base64("bob"), "*"}, "501 5.0.0"},
      {"base64 garbage", true, {"AUTH PLAIN", "!!garbage!!"}, "501 5.5.2"},
      {"an over-long AUTH line", true, {"AUTH PLAIN " + std::string(13000, 'Q')}, "500 5.5.6"},
      {"MAIL FROM without AUTH", true, {"MAIL FROM:<bob@example.org>"}, "530 5.7.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string args = std::string(c.tls ? "tls" : "clear") + " " + std::to_string(submission);
    // Single quotes carry spaces, CR LF and the lone * through the shell unchanged; a line may not
    // contain a single quote itself.
    for (const std::string& line : c.lines) args += " '" + line + "'";
    ShellRun run = RunClientShell("cd '" + server.Dir() + "' && python3 hostile.py " + args);
    // Nine characters cover the code and a status such as 5.7.8; 538 5.7.11 is compared as 538
    // 5.7.1.
    EXPECT_EQ(run.out.substr(0, 9), std::string(c.reply).substr(0, 9)) << run.out;
  }
  EXPECT_TRUE(Files("mail/bob").empty());
  // Matters most for the forged From header, the one case that gets as far as sending message
  // data.
  EXPECT_TRUE(Files("mail").empty()) << "nothing in the spool";
  EXPECT_TRUE(server.HasLog("SMTP login failed, wrong password for user BOB from 127.0.0.1"));
  ExpectSecretNotLogged();
}
