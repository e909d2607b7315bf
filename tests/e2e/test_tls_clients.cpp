// Real clients upgrading the clear ports (STARTTLS, STLS) and speaking the
// ports of implicit TLS: mail goes in over SMTP and comes back over POP3
// or WebMail, encrypted. Then hostile conversations over the wire: input
// pipelined before a handshake, a second upgrade, STLS after login, a
// renegotiation, old protocol versions; after each the server still serves.
// A client that is not installed makes its test skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "browser.h"
#include "tls_fixture.h"

using namespace e2e;

namespace {

constexpr char kPassword[] = "pw7Secret";
constexpr char kPop3Greeting[] = "+OK POP3 on Larkpost [1.0.0.1] . \r\n";
constexpr char kSmtpGreeting[] = "220 SMTP on Larkpost [1.0.0.1] .\r\n";

class TlsClients : public MailServerTest {
 protected:
  void SetUp() override {
    pop3s = FreePort();
    smtps = FreePort();
    webmails = FreePort();
    MakeCert(server, "localhost");
  }

  void Start(const std::vector<std::string>& more = {}) {
    std::vector<std::string> settings = {"Pop3sPort=" + std::to_string(pop3s),
                                         "SmtpsPort=" + std::to_string(smtps),
                                         "WebMailTlsPort=" + std::to_string(webmails),
                                         "WebMailEnabled=TRUE",
                                         "TlsCertFile=tls-cert.pem",
                                         "TlsKeyFile=tls-key.pem"};
    settings.insert(settings.end(), more.begin(), more.end());
    server.SeedSettings(settings);
    server.WriteFile("domain.ini", "example.org\r\nmail.example.org\r\n");
    server.WriteFile("popusers.ini", AccountLine("bob", HashOf(kPassword), "TO"), 0600);
    ASSERT_TRUE(server.Start());
  }

  // A message in bob's mailbox, sent in clear.
  void ReceiveOne(const std::string& subject) {
    ASSERT_EQ(SendMessage({"bob@example.org"}, "Subject: " + subject + "\r\n\r\nbody of " + subject + "\r\n"),
              "250 OK\r\n");
    ASSERT_TRUE(WaitForRouted());
  }

  // Message n of bob's mailbox as POP3 in clear returns it.
  std::string Retrieve(int n) {
    return Shell("curl -s -S --max-time 20 -u bob:" + std::string(kPassword) +
                 " pop3://127.0.0.1:" + std::to_string(server.pop3Port) + "/" + std::to_string(n) + " 2>&1");
  }

  // Both clear services still greet a new connection.
  void ExpectClearServiceGoesOn(const std::string& after) {
    Client pop3;
    ASSERT_TRUE(pop3.Connect(server.pop3Port)) << after;
    EXPECT_EQ(pop3.ReadLine(), kPop3Greeting) << after;
    Client smtp;
    ASSERT_TRUE(smtp.Connect(server.smtpPort)) << after;
    EXPECT_EQ(smtp.ReadLine(), kSmtpGreeting) << after;
  }

  std::string Cert() const { return server.Path("tls-cert.pem"); }
  // curl checks the certificate against its own file and name: localhost
  // is pinned to loopback, so nothing is looked up.
  std::string CurlVerified(int port) const {
    return "curl -s -S --max-time 20 --cacert '" + Cert() + "' --resolve localhost:" + std::to_string(port) +
           ":127.0.0.1 ";
  }

  int pop3s = 0, smtps = 0, webmails = 0;
};

}  // namespace

// swaks shows each line with its direction, "~>" and "<~" once encrypted:
// the EHLO before the upgrade offers STARTTLS, the one after does not
// (RFC 3207 section 4.2).
TEST_F(TlsClients, SwaksDeliversOverStartTlsAndOverImplicitTls) {
  if (!Installed("swaks")) GTEST_SKIP() << "swaks is not installed";
  Start();
  struct Case {
    const char* what;
    std::string options;
  } cases[] = {
      {"STARTTLS on the SMTP port", "--tls --from a@elsewhere.test --port " + std::to_string(server.smtpPort)},
      // 465 is submission: a login, and bob's own address.
      {"implicit TLS on its own port", "--tlsc --auth LOGIN --auth-user bob --auth-password " + std::string(kPassword) +
                                           " --from bob@example.org --port " + std::to_string(smtps)},
  };
  int routed = 0;
  for (const Case& c : cases) {
    ShellRun run = RunClientShell("swaks --server 127.0.0.1 " + c.options +
                                  " --timeout 20 --helo client.test --to bob@example.org "
                                  "--header 'Subject: swaks " +
                                  c.what + "' --body 'sent encrypted'");
    ASSERT_EQ(run.status, 0) << c.what << "\n" << run.out;
    EXPECT_NE(run.out.find("<~  250 SIZE"), std::string::npos) << c.what << "\n" << run.out;
    EXPECT_EQ(run.out.find("<~  250-STARTTLS"), std::string::npos) << c.what << "\n" << run.out;
    EXPECT_NE(run.out.find("<~  250 OK"), std::string::npos) << c.what << "\n" << run.out;
    ASSERT_TRUE(WaitForRouted(++routed));
  }
  std::string starttls = Retrieve(1) + Retrieve(2);
  EXPECT_NE(starttls.find("Subject: swaks STARTTLS on the SMTP port"), std::string::npos) << starttls;
  EXPECT_NE(starttls.find("Subject: swaks implicit TLS on its own port"), std::string::npos) << starttls;
  EXPECT_NE(starttls.find("sent encrypted"), std::string::npos) << starttls;
}

// Python's clients check the chain against the test's certificate (by the
// number they connect to, so not the name it holds), upgrade, and see the
// offer gone afterwards.
TEST_F(TlsClients, PythonSmtplibStartTlsThenPoplibStls) {
  if (!Installed("python3")) GTEST_SKIP() << "python3 is not installed";
  Start();
  server.WriteFile("clients.py",
                   "import poplib, smtplib, ssl, sys\n"
                   "ctx = ssl.create_default_context(cafile='tls-cert.pem')\n"
                   "ctx.check_hostname = False\n"
                   "smtp = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=20)\n"
                   "smtp.ehlo('client.test')\n"
                   "print('smtp offers', smtp.has_extn('starttls'))\n"
                   "print(smtp.starttls(context=ctx))\n"
                   "smtp.ehlo('client.test')\n"
                   "print('smtp offers', smtp.has_extn('starttls'), smtp.sock.version())\n"
                   "smtp.sendmail('a@elsewhere.test', ['bob@example.org'],\n"
                   "              b'Subject: by smtplib\\r\\n\\r\\nupgraded body\\r\\n')\n"
                   "smtp.quit()\n"
                   "pop = poplib.POP3('127.0.0.1', int(sys.argv[2]), timeout=20)\n"
                   "print('pop offers', 'STLS' in pop.capa())\n"
                   "print(pop.stls(context=ctx))\n"
                   "print('pop offers', 'STLS' in pop.capa(), pop.sock.version())\n"
                   "pop.user('bob')\n"
                   "pop.pass_(sys.argv[3])\n"
                   "lines = pop.retr(1)[1]\n"
                   "print(lines[0], lines[1].split(b' id ')[0])\n"
                   "print(lines[3:])\n"
                   "pop.quit()\n");
  ShellRun run = RunClientShell("cd '" + server.Dir() + "' && python3 clients.py " + std::to_string(server.smtpPort) +
                                " " + std::to_string(server.pop3Port) + " " + kPassword);
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out,
            "smtp offers True\n(220, b'Ready to start TLS')\nsmtp offers False TLSv1.3\n"
            "pop offers True\nb'+OK Begin TLS negotiation'\npop offers False TLSv1.3\n"
            // Reception's Received field first, naming the session as TLS
            // (RFC 3848).
            "b'Received: from client.test ([127.0.0.1])' b'\\tby larkpost.test with ESMTPS'\n"
            "[b'Subject: by smtplib', b'', b'upgraded body']\n");
}

// curl's --ssl-reqd upgrades the clear ports or gives up; here it checks
// the certificate and its name too.
TEST_F(TlsClients, CurlRequiresTlsOnTheClearPorts) {
  if (!Installed("curl")) GTEST_SKIP() << "curl is not installed";
  Start();
  server.WriteFile("message.txt", "Subject: by curl\r\nFrom: a@elsewhere.test\r\n\r\ncurl body\r\n");
  ShellRun sent = RunClientShell(
      CurlVerified(server.smtpPort) + "--ssl-reqd smtp://localhost:" + std::to_string(server.smtpPort) +
      " --mail-from a@elsewhere.test --mail-rcpt bob@example.org -T '" + server.Path("message.txt") + "'");
  ASSERT_EQ(sent.status, 0) << sent.out;
  ASSERT_TRUE(WaitForRouted());
  const std::string url = "pop3://localhost:" + std::to_string(server.pop3Port) + "/";
  ShellRun list = RunClientShell(CurlVerified(server.pop3Port) + "--ssl-reqd -u bob:" + kPassword + " " + url);
  ASSERT_EQ(list.status, 0) << list.out;
  EXPECT_EQ(list.out.substr(0, 2), "1 ") << list.out;
  ShellRun retr = RunClientShell(CurlVerified(server.pop3Port) + "--ssl-reqd -u bob:" + kPassword + " " + url + "1");
  EXPECT_EQ(WithoutReceived(retr.out), "Subject: by curl\r\nFrom: a@elsewhere.test\r\n\r\ncurl body\r\n");
}

// openssl's client upgrades on its own, prints the certificate, then hands
// over the conversation: the offer of the upgrade is gone from it.
TEST_F(TlsClients, OpensslStartTlsShowsTheCertificateAndTheConversationGoesOn) {
  Start();
  ReceiveOne("waiting");
  struct Case {
    const char* protocol;
    int port;
    std::vector<std::string> lines;
    std::vector<std::string> expected;
    std::string absent;
  } cases[] = {
      {"smtp",
       server.smtpPort,
       {"EHLO client.test", "QUIT"},
       {"250-larkpost.test\r\n250-8BITMIME\r\n250 SIZE 26214400\r\n", "221 "},
       "STARTTLS"},
      {"pop3",
       server.pop3Port,
       {"CAPA", "USER bob", std::string("PASS ") + kPassword, "STAT", "QUIT"},
       {"+OK Capability list follows\r\nUSER\r\nTOP\r\nUIDL\r\nIMPLEMENTATION Larkpost\r\n.\r\n", "+OK 1 "},
       "STLS"},
  };
  for (const Case& c : cases) {
    std::string script;
    for (const std::string& line : c.lines) script += "sleep 0.3; printf '" + line + "\\r\\n'; ";
    ShellRun run =
        RunClientShell("(sleep 0.5; " + script + "sleep 0.5) | timeout 20 openssl s_client -nocommands -starttls " +
                       c.protocol + " -connect 127.0.0.1:" + std::to_string(c.port));
    EXPECT_NE(run.out.find("subject=CN = localhost"), std::string::npos) << c.protocol << "\n" << run.out;
    // What the client prints of the conversation follows its report of
    // the session; it may also repeat a stale piece of the clear phase.
    std::size_t upgraded = run.out.find("\n---\n", run.out.find("Verify return code: "));
    ASSERT_NE(upgraded, std::string::npos) << c.protocol << "\n" << run.out;
    std::string conversation = run.out.substr(upgraded);
    for (const std::string& text : c.expected)
      EXPECT_NE(conversation.find(text), std::string::npos) << c.protocol << ": " << text << "\n" << conversation;
    EXPECT_EQ(conversation.find(c.absent), std::string::npos) << c.protocol << "\n" << conversation;
  }
  ExpectClearServiceGoesOn("openssl s_client");
}

// fetchmail checks the key by its fingerprint (the pair is self-signed,
// so the chain check is off), on the port of implicit TLS and with STLS
// on the clear one.
TEST_F(TlsClients, FetchmailOverPop3sAndOverStls) {
  if (!Installed("fetchmail")) GTEST_SKIP() << "fetchmail is not installed";
  Start();
  ReceiveOne("for fetchmail");
  server.WriteFile("fetchhome/.fetchmailrc", "poll 127.0.0.1 password '" + std::string(kPassword) + "'\n", 0600);
  const std::string fingerprint = Md5Fingerprint(Cert());
  struct Case {
    const char* what;
    std::string options;
  } cases[] = {
      {"pop3s", "--ssl --port " + std::to_string(pop3s)},
      {"stls", "--sslproto tls1.2+ --port " + std::to_string(server.pop3Port)},
  };
  for (const Case& c : cases) {
    const std::string delivered = server.Path(std::string("delivered-") + c.what + ".txt");
    ShellRun run =
        RunClientShell("cd '" + server.Dir() + "' && env -u FETCHMAILHOME HOME='" + server.Path("fetchhome") +
                       "' fetchmail -v --nosyslog --pidfile '" + server.Path("fetchhome/fetchmail.pid") + "' " +
                       c.options + " --nosslcertck --sslfingerprint " + fingerprint +
                       " --protocol POP3 --username bob --all --keep --mda 'cat >> " + delivered + "' 127.0.0.1");
    ASSERT_EQ(run.status, 0) << c.what << "\n" << run.out;
    EXPECT_NE(run.out.find("fingerprints match"), std::string::npos) << c.what << "\n" << run.out;
    EXPECT_NE(server.ReadFile(std::string("delivered-") + c.what + ".txt").find("\nbody of for fetchmail\n"),
              std::string::npos)
        << c.what;
  }
}

// s-nail reads the mailbox over pop3s in batch mode; it cannot pin a
// self-signed certificate, so it is told to take the one it gets.
TEST_F(TlsClients, SnailReadsOverPop3s) {
  if (!Installed("s-nail")) GTEST_SKIP() << "s-nail is not installed";
  Start();
  ReceiveOne("for s-nail");
  ShellRun run =
      RunClientShell("cd '" + server.Dir() + "' && printf 'p 1\\nx\\n' | env HOME='" + server.Dir() +
                     "' MAILRC=/dev/null s-nail -# -N -n -S v15-compat -S tls-verify=ignore -S 'password=" + kPassword +
                     "' -f pop3s://bob@127.0.0.1:" + std::to_string(pop3s));
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("Subject: for s-nail"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("body of for s-nail"), std::string::npos) << run.out;
}

// mutt and neomutt (one configuration serves both) trust the certificate
// by its file (ssl_verify_host off: the pair names localhost, they connect
// to the number) and need a terminal, which `script` gives them; keys
// pushed once the mailbox is open pipe the first message to a file and quit.
TEST_F(TlsClients, MuttAndNeomuttReadOverPop3s) {
  if (!Installed("script")) GTEST_SKIP() << "script is not installed";
  Start();
  ReceiveOne("for mutt");
  const std::string box = "pops://bob@127.0.0.1:" + std::to_string(pop3s) + "/";
  for (const std::string client : {"mutt", "neomutt"}) {
    SCOPED_TRACE(client);
    if (!Installed(client)) {
      std::cout << client << " is not installed, not tried\n";
      continue;
    }
    const std::string out = server.Path(client + "-out.txt");
    server.WriteFile(
        "muttrc",
        "set certificate_file='" + Cert() + "'\nset ssl_verify_host=no\nset pop_user=bob\nset pop_pass='" + kPassword +
            "'\nset header_cache=\nset message_cachedir=\nset spoolfile='" + box + "'\nset folder='" + server.Dir() +
            "'\nset wait_key=no\nset quit=yes\nfolder-hook . 'push \"<pipe-message>cat > " + out + "<enter><quit>\"'\n",
        0600);
    ShellRun run = RunClientShell("cd '" + server.Dir() + "' && timeout 20 script -qec \"env HOME='" + server.Dir() +
                                  "' TERM=vt100 " + client + " -n -F muttrc\" /dev/null </dev/null");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("SSL/TLS connection using TLS1.3"), std::string::npos) << run.out;
    std::string message = server.Exists(client + "-out.txt") ? server.ReadFile(client + "-out.txt") : "";
    EXPECT_NE(message.find("Subject: for mutt"), std::string::npos) << message;
    EXPECT_NE(message.find("body of for mutt"), std::string::npos) << message;
  }
}

// getmail leaves the mail on the server and remembers the UIDL ids it has
// delivered in its own state folder, so a second run takes nothing; over
// TLS it checks the chain against the test's certificate and its name.
// As root it runs a delivery command only when allowed to.
TEST_F(TlsClients, GetmailKeepsThenDeletesInClearAndOverPop3s) {
  if (!Installed("getmail")) GTEST_SKIP() << "getmail is not installed";
  Start();
  ReceiveOne("for getmail");
  struct Case {
    const char* what;
    std::string retriever;
  } cases[] = {
      {"clear", "type = SimplePOP3Retriever\nport = " + std::to_string(server.pop3Port) + "\n"},
      {"pop3s", "type = SimplePOP3SSLRetriever\nport = " + std::to_string(pop3s) + "\nca_certs = " + Cert() +
                    "\nssl_cert_hostname = localhost\n"},
  };
  auto run = [&](const Case& c, const std::string& options) {
    return RunClientShell(std::string("cd '") + server.Dir() + "' && timeout 30 getmail --getmaildir 'getmail-" +
                          c.what + "' --rcfile getmailrc " + options);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string delivered = server.Path(std::string("getmail-") + c.what + ".txt");
    server.WriteFile(std::string("getmail-") + c.what + "/getmailrc",
                     "[retriever]\n" + c.retriever + "server = 127.0.0.1\nusername = bob\npassword = " + kPassword +
                         "\n\n[destination]\ntype = MDA_external\npath = /bin/sh\narguments = (\"-c\", \"cat >> " +
                         delivered + "\")\nallow_root_commands = true\n\n[options]\ndelete = false\nread_all = false\n",
                     0600);
    ShellRun first = run(c, "");
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_NE(first.out.find("1 messages"), std::string::npos) << first.out;
    EXPECT_NE(server.ReadFile(std::string("getmail-") + c.what + ".txt").find("\nbody of for getmail\n"),
              std::string::npos);
    ShellRun again = run(c, "");
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("0 messages (0 bytes) retrieved, 1 skipped"), std::string::npos) << again.out;
  }
  EXPECT_EQ(Files("mail/bob").size(), 1u) << "getmail only read";
  ShellRun taken = run(cases[1], "--all --delete");
  ASSERT_EQ(taken.status, 0) << taken.out;
  EXPECT_TRUE(Eventually([&] { return Files("mail/bob").empty(); })) << taken.out;
}

// Python's clients on the ports of implicit TLS: smtplib submits with a
// login on 465, poplib lists the ids, retrieves and deletes on 995.
TEST_F(TlsClients, PythonSmtpSslThenPop3Ssl) {
  if (!Installed("python3")) GTEST_SKIP() << "python3 is not installed";
  Start();
  server.WriteFile("implicit.py",
                   "import poplib, smtplib, ssl, sys\n"
                   "ctx = ssl.create_default_context(cafile='tls-cert.pem')\n"
                   "ctx.check_hostname = False\n"
                   "if sys.argv[1] == 'send':\n"
                   "    smtp = smtplib.SMTP_SSL('127.0.0.1', int(sys.argv[2]), timeout=20, context=ctx)\n"
                   "    smtp.login('bob', sys.argv[3])\n"
                   "    print(smtp.sendmail('bob@example.org', ['bob@example.org'],\n"
                   "          b'From: bob@example.org\\r\\nSubject: by SMTP_SSL\\r\\n\\r\\nimplicit\\r\\n'))\n"
                   "    smtp.quit()\n"
                   "else:\n"
                   "    pop = poplib.POP3_SSL('127.0.0.1', int(sys.argv[2]), timeout=20, context=ctx)\n"
                   "    pop.user('bob')\n"
                   "    pop.pass_(sys.argv[3])\n"
                   "    print(len(pop.uidl()[1]), pop.sock.version())\n"
                   "    lines = pop.retr(1)[1]\n"
                   "    print(b'Subject: by SMTP_SSL' in lines, lines[lines.index(b''):])\n"
                   "    print(pop.dele(1))\n"
                   "    print(pop.quit())\n");
  auto python = [&](const std::string& mode, int port) {
    return RunClientShell("cd '" + server.Dir() + "' && python3 implicit.py " + mode + " " + std::to_string(port) +
                          " " + kPassword);
  };
  ShellRun sent = python("send", smtps);
  ASSERT_EQ(sent.status, 0) << sent.out;
  EXPECT_EQ(sent.out, "{}\n");
  ASSERT_TRUE(WaitForRouted());
  ShellRun read = python("read", pop3s);
  ASSERT_EQ(read.status, 0) << read.out;
  EXPECT_EQ(read.out,
            "1 TLSv1.3\nTrue [b'', b'implicit']\nb'+OK Message deleted'\n"
            "b'+OK closing connection'\n");
  EXPECT_TRUE(Eventually([&] { return Files("mail/bob").empty(); }));
}

// The browser trusts exactly this key (by the hash of its public key
// info) and shows the list page over HTTPS; without the pin it refuses.
TEST_F(TlsClients, ChromiumShowsTheListOverHttpsWithThePinnedKey) {
  if (!Installed("chromium")) GTEST_SKIP() << "chromium is not installed";
  Start();
  ReceiveOne("for the browser");
  const std::string profile = server.Path("chromium-profile");
  const std::string url = "https://bob:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(webmails) + "/bob";
  std::string list = ChromiumDom(profile, url, "--ignore-certificate-errors-spki-list=" + SpkiPin(Cert()));
  EXPECT_NE(list.find("Current mails for user BOB"), std::string::npos) << list;
  EXPECT_NE(list.find("for the browser"), std::string::npos) << list;
  EXPECT_NE(list.find("href=\"/bob/read-1.cgi\""), std::string::npos) << list;
  std::string refused = ChromiumDom(profile, url);
  EXPECT_EQ(refused.find("Current mails for user BOB"), std::string::npos) << refused;
}

// With WebMailTlsOnly the clear port sends every request to the TLS port,
// path and all; a client that follows ends on the page there.
TEST_F(TlsClients, TlsOnlyWebMailSendsTheClearPortToHttps) {
  if (!Installed("curl")) GTEST_SKIP() << "curl is not installed";
  Start({"WebMailTlsOnly=TRUE", "WebMailPort=" + std::to_string(server.webmailPort)});
  ReceiveOne("behind the redirect");
  const std::string clear = "http://localhost:" + std::to_string(server.webmailPort) + "/bob";
  const std::string resolve = " --resolve localhost:" + std::to_string(server.webmailPort) + ":127.0.0.1 ";
  std::string moved = Shell("curl -s -i --max-time 20" + resolve + clear + " 2>&1");
  EXPECT_EQ(moved.substr(0, moved.find("\r\n")), "HTTP/1.0 301 Moved Permanently") << moved;
  EXPECT_NE(moved.find("\r\nLocation: https://localhost:" + std::to_string(webmails) + "/bob\r\n"), std::string::npos)
      << moved;

  ShellRun followed = RunClientShell(CurlVerified(webmails) + resolve + "--location-trusted -i -u bob:" + kPassword +
                                     " -w '\\n%{url_effective}' " + clear);
  ASSERT_EQ(followed.status, 0) << followed.out;
  EXPECT_NE(followed.out.find("HTTP/1.0 200 OK"), std::string::npos) << followed.out;
  EXPECT_NE(followed.out.find("behind the redirect"), std::string::npos) << followed.out;
  EXPECT_EQ(followed.out.substr(followed.out.rfind('\n') + 1),
            "https://localhost:" + std::to_string(webmails) + "/bob");
}

// RFC 3207 section 4.2, RFC 2595 section 4: what a client sends after the
// upgrade command and before the handshake was sent in clear, where anyone
// on the path can add to it; it must never run on the encrypted side.
TEST_F(TlsClients, CommandsPipelinedBeforeTheHandshakeAreNeverRun) {
  Start();
  struct Case {
    const char* what;
    int port;
    std::string greeting, before, upgrade, ready, probe, answer;
  } cases[] = {
      {"SMTP RSET after STARTTLS", server.smtpPort, kSmtpGreeting, "EHLO client.test\r\n", "STARTTLS\r\nRSET\r\n",
       "220 Ready to start TLS\r\n", "NOOP\r\n", "220 OK\r\n"},
      {"SMTP MAIL FROM after STARTTLS", server.smtpPort, kSmtpGreeting, "EHLO client.test\r\n",
       "STARTTLS\r\nMAIL FROM:<evil@elsewhere.test>\r\n", "220 Ready to start TLS\r\n", "RCPT TO:<bob@example.org>\r\n",
       "501 Server Error\r\n"},
      {"POP3 USER after STLS", server.pop3Port, kPop3Greeting, "", "STLS\r\nUSER bob\r\n",
       "+OK Begin TLS negotiation\r\n", std::string("PASS ") + kPassword + "\r\n", "-ERR"},
  };
  for (const Case& c : cases) {
    Client clear;
    ASSERT_TRUE(clear.Connect(c.port)) << c.what;
    EXPECT_EQ(clear.ReadLine(), c.greeting) << c.what;
    if (!c.before.empty()) {
      clear.Send(c.before);
      EXPECT_NE(clear.ReadUntil("250 SIZE ").find("250-STARTTLS"), std::string::npos) << c.what;
      clear.ReadLine();
    }
    clear.Send(c.upgrade);  // one write: the server reads both lines at once
    EXPECT_EQ(clear.ReadLine(), c.ready) << c.what;
    TlsOver tls(clear.Fd());
    ASSERT_TRUE(tls.Handshake()) << c.what;
    EXPECT_EQ(tls.ReadUntil("", 500ms), "") << c.what << ": nothing answers the pipelined line";
    std::string answer = tls.Say(c.probe);
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << c.what << ": " << answer;
  }
  EXPECT_TRUE(server.Running());
  ExpectClearServiceGoesOn("pipelined upgrades");
}

// An upgrade is once, and POP3's only before login; each refusal leaves
// the session as it was.
TEST_F(TlsClients, ASecondUpgradeAndStlsAfterLoginAreRefused) {
  Start();
  const std::string pass = std::string("PASS ") + kPassword + "\r\n";
  {
    Client clear;
    ASSERT_TRUE(clear.Connect(server.smtpPort));
    EXPECT_EQ(clear.ReadLine(), kSmtpGreeting);
    clear.Send("EHLO client.test\r\n");
    clear.ReadUntil("250 SIZE ");
    clear.ReadLine();
    clear.Send("STARTTLS\r\n");
    EXPECT_EQ(clear.ReadLine(), "220 Ready to start TLS\r\n");
    TlsOver tls(clear.Fd());
    ASSERT_TRUE(tls.Handshake());
    EXPECT_EQ(tls.Say("EHLO client.test\r\n", "\r\n250 SIZE 26214400\r\n"),
              "250-larkpost.test\r\n250-8BITMIME\r\n250 SIZE 26214400\r\n");
    EXPECT_EQ(tls.Say("STARTTLS\r\n"), "503 TLS already active\r\n");
    EXPECT_EQ(tls.Say("MAIL FROM:<a@elsewhere.test>\r\n"), "250 OK\r\n");
  }
  {
    Client clear;
    ASSERT_TRUE(clear.Connect(server.pop3Port));
    EXPECT_EQ(clear.ReadLine(), kPop3Greeting);
    clear.Send("STLS\r\n");
    EXPECT_EQ(clear.ReadLine(), "+OK Begin TLS negotiation\r\n");
    TlsOver tls(clear.Fd());
    ASSERT_TRUE(tls.Handshake());
    EXPECT_EQ(tls.Say("STLS\r\n"), "-ERR TLS already active\r\n");
    EXPECT_EQ(tls.Say("USER bob\r\n").substr(0, 3), "+OK");
    EXPECT_EQ(tls.Say(pass).substr(0, 3), "+OK");
  }
  {
    Client clear;
    ASSERT_TRUE(clear.Connect(server.pop3Port));
    EXPECT_EQ(clear.ReadLine(), kPop3Greeting);
    EXPECT_EQ(Say(clear, "USER bob\r\n").substr(0, 3), "+OK");
    EXPECT_EQ(Say(clear, pass).substr(0, 3), "+OK");
    EXPECT_EQ(Say(clear, "STLS\r\n"), "-ERR STLS only before login\r\n");
    EXPECT_EQ(Say(clear, "STAT\r\n"), "+OK 0 0\r\n") << "still logged in, in clear";
  }
  ExpectClearServiceGoesOn("refused upgrades");
}

// A client-initiated renegotiation (openssl's "R" command, TLS 1.2) is
// refused; the server goes on serving others.
TEST_F(TlsClients, RenegotiationIsRefused) {
  Start();
  struct Case {
    const char* what;
    std::string connect;
  } cases[] = {
      {"pop3s", "-connect 127.0.0.1:" + std::to_string(pop3s)},
      {"SMTP after STARTTLS", "-starttls smtp -connect 127.0.0.1:" + std::to_string(server.smtpPort)},
  };
  for (const Case& c : cases) {
    ShellRun run = RunClientShell("(sleep 0.5; echo R; sleep 1) | timeout 20 openssl s_client -tls1_2 " + c.connect);
    EXPECT_NE(run.out.find("RENEGOTIATING"), std::string::npos) << c.what << "\n" << run.out;
    EXPECT_NE(run.out.find("no renegotiation"), std::string::npos) << c.what << "\n" << run.out;
  }
  // The client gives the session up at the refusal; the server logs the
  // end with the client's alert.
  EXPECT_TRUE(server.WaitForLogCount("TLS ended in error for 127.0.0.1: ", 2));
  ExpectClearServiceGoesOn("renegotiation");
}

// TLS 1.2 is the least this server speaks; older clients get no session.
// Debian's openssl keeps them at its security level unless told otherwise.
TEST_F(TlsClients, OldProtocolVersionsAreRefused) {
  Start();
  const std::string connects[] = {
      "-connect 127.0.0.1:" + std::to_string(pop3s),
      "-connect 127.0.0.1:" + std::to_string(smtps),
      "-starttls pop3 -connect 127.0.0.1:" + std::to_string(server.pop3Port),
      "-starttls smtp -connect 127.0.0.1:" + std::to_string(server.smtpPort),
  };
  int refusals = 0;
  for (const char* version : {"-ssl3", "-tls1", "-tls1_1"}) {
    if (RunClientShell(std::string("openssl s_client -help 2>&1 | grep -q -- '^ ") + version + " '").status != 0) {
      std::cout << "openssl cannot speak " << version << ", not tried\n";
      continue;
    }
    for (const std::string& to : connects) {
      ShellRun run = RunClientShell(std::string("timeout 20 openssl s_client ") + version +
                                    " -cipher DEFAULT@SECLEVEL=0 " + to + " </dev/null");
      EXPECT_NE(run.status, 0) << version << " " << to << "\n" << run.out;
      ++refusals;
      EXPECT_EQ(run.out.find("+OK POP3"), std::string::npos) << version << " " << to << "\n" << run.out;
      EXPECT_EQ(run.out.find("220 SMTP"), std::string::npos) << version << " " << to << "\n" << run.out;
      EXPECT_NE(run.out.find("alert protocol version"), std::string::npos) << version << " " << to << "\n" << run.out;
    }
  }
  EXPECT_TRUE(server.WaitForLogCount("TLS failed for 127.0.0.1: unsupported protocol", refusals)) << refusals;
  ExpectClearServiceGoesOn("old versions");
}
