// Mail for an account named in mapifwd.ctl goes to the CMC gateway: the
// table is read at startup, reception writes the queue file, and the
// gateway's thread tries the forward and logs the outcome. No CMC library
// is loaded here, so the logon fails and the queue file stays.
#include <gtest/gtest.h>

#include "mail_fixture.h"

using namespace e2e;

namespace {

class MapiForwarding : public MailServerTest {};

}  // namespace

TEST_F(MapiForwarding, ForwardedAccountsMailWaitsInTheQueueWhenTheLogonFails) {
  std::filesystem::create_directory(server.Path("cmcqueue"));
  server.WriteFile("mapifwd.ctl", "BOB\r\nBob Smith\r\nSMTP:bob@corp\r\ncarol\r\nSmith; Carol\r\nSMTP:carol@corp\r\n");
  StartServer({"MapiEnabled=TRUE", "MapiProfile=Gateway", "MapiPassword=pw-not-logged"});
  EXPECT_TRUE(server.HasLog("mapifwd.ctl: entry for carol left out, a value holds ';'"));

  EXPECT_EQ(SendMessage({"bob@example.org", "carol@example.org"}, "Subject: s\r\n\r\nbody\r\n"), "250 OK\r\n");
  ASSERT_TRUE(WaitForRouted());
  ASSERT_TRUE(server.WaitForLog("Unable to logon to MSMail "));
  EXPECT_TRUE(server.HasLog("RCPT TO:<bob@example.org> Queued for Mapi: Bob Smith"));

  std::vector<std::string> queued = Files("cmcqueue");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(WithoutReceived(server.ReadFile("cmcqueue/" + queued[0])),
            "X-CMC_TO:Bob Smith;SMTP:bob@corp;\r\nX-CMCEND\r\nSubject: s\r\r\n\r\r\nbody\r\r\n.\r\r\n");
  EXPECT_TRUE(Files("mail/bob").empty()) << "served through the gateway";
  EXPECT_EQ(Files("mail/carol"), queued) << "her entry was refused: she keeps her mailbox";
  EXPECT_FALSE(server.HasLog("Successful Mapi Forward"));
  EXPECT_FALSE(server.HasLog("pw-not-logged"));
}
