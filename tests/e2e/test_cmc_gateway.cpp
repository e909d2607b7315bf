// The whole gateway: mail over SMTP to an account named in mapifwd.ctl is
// converted and handed to our CMC provider, which files it into a Maildir;
// a real mail client (s-nail, in batch mode) then reads it back there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mail_fixture.h"

using namespace e2e;

namespace {

const std::string kMaildir = "cmcstore/bob.smith@cmc.test";

class CmcGateway : public MailServerTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(server.Path("cmcqueue"));
    server.WriteFile("mapifwd.ctl", "bob\r\nBob Smith\r\nbob.smith@cmc.test\r\n");
    server.SeedSettings({"MapiEnabled=TRUE", "MapiProfile=gateway", "MapiPassword=gw-secret"});
    // The messaging subsystem registered, no library named: our provider
    // beside the binary is loaded. Plain passwords written by hand are read.
    server.WriteFile("registry.ini",
                     server.ReadFile("registry.ini") +
                         "[SOFTWARE\\Microsoft\\Windows Messaging Subsystem]\nMAPI=1\n"
                         "[CmcStore]\nProfile=gateway\nPassword=gw-secret\n",
                     0600);
    server.WriteFile("domain.ini", "example.org\r\n");
    server.WriteFile("popusers.ini", UserLine("bob") + UserLine("carol"), 0600);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.HasLog("Mapi Support loaded"));
  }

  // Sends the message and waits for the gateway's outcome.
  void Forward(const std::string& message, int count) {
    ASSERT_EQ(SendMessage({"bob@example.org"}, message), "250 OK\r\n");
    ASSERT_TRUE(server.WaitForLogCount("Successful Mapi Forward for ", count, 10s));
  }

  // s-nail's view of the Maildir, run in a folder of the test's own where
  // "write" saves the attachments under their names.
  std::string MailClient(const std::string& commands, const std::string& cwd) {
    std::filesystem::create_directories(cwd);
    ShellRun run = RunShell("cd '" + cwd + "' && printf '" + commands + "quit\\n' | HOME='" + cwd +
                            "' MAILRC=/dev/null s-nail -# -N -n -Rf '" + server.Path(kMaildir) + "' 2>&1");
    EXPECT_EQ(run.status, 0) << run.out;
    return run.out;
  }

  std::vector<std::string> Queue() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(server.Path("cmcqueue"))) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
};

TEST_F(CmcGateway, MailArrivesInTheProvidersMaildirReadableByAMailClient) {
  Forward("From: Alice <alice@example.net>\r\nSubject: Hello\r\n\r\nfirst line\r\nsecond line\r\n", 1);
  const std::string pdf = std::string("%PDF-1.4\n\x01\x02\xff binary \x00 bytes", 27);
  Forward(
      "From: Alice <alice@example.net>\r\nSubject: The report\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n"
      "--b1\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
          Base64(pdf) + "\r\n--b1--\r\n",
      2);
  Forward(
      "From: Alice <alice@example.net>\r\nSubject: Quoted\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b2\"\r\n\r\n"
      "--b2\r\nContent-Type: text/plain\r\n\r\nintro\r\n"
      "--b2\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nq=3Dp\r\n--b2--\r\n",
      3);
  EXPECT_TRUE(Queue().empty()) << "queue files and attachment files are gone after the sends";
  EXPECT_TRUE(std::filesystem::is_empty(server.Path("mail/bob"))) << "served through the gateway";
  EXPECT_FALSE(server.HasLog("gw-secret"));

  std::string cwd = server.Path("reader");  // the client's own folder, inside the test's
  std::string shown =
      MailClient("type 1\\ntype 2\\ntype 3\\nwrite 2 " + cwd + "/two.txt\\nwrite 3 " + cwd + "/three.txt\\n", cwd);
  // The plain message: subject, the banner, the sender, the body.
  EXPECT_NE(shown.find("Subject: Hello\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("(SMTP2MAPI Forwarder) \n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("From : Alice <alice@example.net>\n\nfirst line"), std::string::npos) << shown;
  EXPECT_NE(shown.find("first line\nsecond line\n"), std::string::npos) << shown;
  // The multipart one: the text part's body as the note, the file attached.
  EXPECT_NE(shown.find("Subject: The report\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("see the attachment"), std::string::npos) << shown;
  EXPECT_NE(shown.find("report.pdf"), std::string::npos) << shown;
  EXPECT_EQ(server.ReadFile("reader/report.pdf"), pdf) << "the attachment's bytes, saved by the client";
  // A quoted-printable last part: the queue file itself is attached.
  EXPECT_NE(shown.find("Subject: Quoted\n"), std::string::npos) << shown;
  bool queueFileSaved = false;
  for (const auto& e : std::filesystem::directory_iterator(cwd)) {
    std::string name = e.path().filename().string();
    if (!name.ends_with(".in")) continue;
    std::string text = server.ReadFile("reader/" + name);
    queueFileSaved = text.starts_with("X-CMC_TO:Bob Smith;bob.smith@cmc.test;\r\nX-CMCEND\r\n") &&
                     text.find("q=3Dp") != std::string::npos;
  }
  EXPECT_TRUE(queueFileSaved) << shown;
}

TEST_F(CmcGateway, ARefusedSendLeavesTheQueueFileAndLogsTheCode) {
  // An address the provider cannot file under: the send is refused.
  server.Stop();
  server.WriteFile("mapifwd.ctl", "bob\r\nBob Smith\r\n../escape\r\n");
  ASSERT_TRUE(server.Start());
  ASSERT_EQ(SendMessage({"bob@example.org"}, "Subject: s\r\n\r\nbody\r\n"), "250 OK\r\n");
  ASSERT_TRUE(server.WaitForLog("UnSuccessful Mapi Forward for ", 10s));
  EXPECT_TRUE(server.HasLog("because of 23")) << "CMC_E_RECIPIENT_NOT_FOUND";
  EXPECT_EQ(Queue().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(server.Path("escape")));
  EXPECT_FALSE(std::filesystem::exists(server.Dir() + "/../escape"));
}

}  // namespace
