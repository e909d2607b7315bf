// Routing of a message already in the spool, in process: the MAPI queue
// file and the pass count of a header whose first line is no number.
#include <gtest/gtest.h>

#include "platform/paths.h"
#include "reception/local_submit.h"
#include "reception/new_mail.h"
#include "fake_server.h"
#include "file_helpers.h"
#include "loop_helpers.h"

using namespace testing_support;

namespace {

class NewMail : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::MakeFolder("mail");
    platform::MakeFolder("mail/unknown");
    platform::MakeFolder("mail/bob");
    platform::MakeFolder("mail/carol");
    dlg.users = {{"", "BOB", "00000000", ""}, {"", "CAROL", "00000000", ""}};
    dlg.domains = {"example.org"};
  }
  void Spool(const std::string& base, const std::string& count, const std::vector<std::string>& rcpts) {
    std::string header = count + "\r\r\n20261218000000\r\r\nMAIL FROM:<a@b.test>\r\r\n";
    for (const std::string& r : rcpts) header += "RCPT TO:<" + r + ">\r\r\n";
    Put("mail/" + base + ".mhd", header);
    Put("mail/" + base + ".in", "Subject: m\r\r\n\r\r\nbody\r\r\n.\r\r\n");
  }
  // Routing and the commits it asks for.
  void Route(const std::string& base) {
    ProcessNewMail(dlg, base);
    dlg.FinishCommits();
  }
  ScopedTempDir dir;
  FakeServer dlg;
};

}  // namespace

TEST_F(NewMail, MapiQueueFileHoldsTheEntriesThenTheMessage) {
  Put("registry.ini", "[Software\\Larkpost]\nMapiEnabled=TRUE\n");
  platform::MakeFolder("cmcqueue");
  dlg.mapiForward = {{"bob", "Bob Smith", "SMTP:bob@corp"}, {"BOB", "Bob Two", "EX:/o=corp/bob"}};
  Spool("m1", "1", {"bob@example.org", "carol@example.org"});
  Route("m1");
  EXPECT_EQ(Slurp("cmcqueue/m1.in"),
            "X-CMC_TO:Bob Smith;SMTP:bob@corp;\r\nX-CMC_TO:Bob Two;EX:/o=corp/bob;\r\nX-CMCEND\r\n"
            "Subject: m\r\r\n\r\r\nbody\r\r\n.\r\r\n");
  EXPECT_FALSE(platform::FileExists("mail/bob/m1.in")) << "served through the gateway";
  // carol has no forward entry: she keeps her mailbox copy.
  EXPECT_TRUE(platform::FileExists("mail/carol/m1.in"));
  EXPECT_TRUE(platform::ListFiles("mail", "*").empty());
}

TEST_F(NewMail, HeaderWithoutACountStillReachesTheRelay) {
  Spool("m2", "abc", {"far@remote.test"});
  Route("m2");
  EXPECT_EQ(Slurp("mail/m2.mhd").substr(0, 4), "2\r\r\n");
  const std::vector<RelayItem>& queue = dlg.relayed;
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].name, "m2");
  EXPECT_EQ(queue[0].tries, 2);
}

// A damaged header can hold a count too large for one more pass (or one
// clamped to the largest); it stays the largest instead of overflowing.
TEST_F(NewMail, TheLargestCountStaysAsItIs) {
  for (const char* count : {"2147483647", "99999999999"}) {
    Spool("m4", count, {"far@remote.test"});
    Route("m4");
    EXPECT_EQ(Slurp("mail/m4.mhd").substr(0, 13), "2147483647\r\r\n") << count;
    ASSERT_EQ(dlg.relayed.size(), 1u) << count;
    EXPECT_EQ(dlg.relayed[0].tries, 2147483647) << count;
    dlg.relayed.clear();
  }
}

TEST_F(NewMail, HeaderWithoutRecipientsLeavesTheSpool) {
  Spool("m3", "1", {});
  Route("m3");
  EXPECT_TRUE(platform::ListFiles("mail", "*").empty());
  EXPECT_TRUE(dlg.relayed.empty());
}

TEST_F(NewMail, AccountKeepsItsCopyWhenTheMapiQueueCannotBeOpened) {
  Put("registry.ini", "[Software\\Larkpost]\nMapiEnabled=TRUE\n");
  dlg.mapiForward = {{"bob", "Bob Smith", "SMTP:bob@corp"}};  // no cmcqueue/ folder
  Spool("m4", "1", {"bob@example.org"});
  Route("m4");
  EXPECT_TRUE(platform::FileExists("mail/bob/m4.in"));
  EXPECT_TRUE(platform::ListFiles("mail", "*").empty());
}

namespace {
const char* g_fail_op = nullptr;
std::vector<std::string> g_fail_parts;
bool FailMatching(const char* op, const std::string& path) {
  if (g_fail_op == nullptr || std::string(op) != g_fail_op) return false;
  for (const std::string& part : g_fail_parts) {
    if (path.find(part) != std::string::npos) return true;
  }
  return false;
}
// Makes the operation fail on every path holding one of the parts.
struct FaultScope {
  FaultScope(const char* op, std::vector<std::string> parts) {
    g_fail_op = op;
    g_fail_parts = std::move(parts);
    platform::SetFileFaultHook(FailMatching);
  }
  ~FaultScope() {
    platform::SetFileFaultHook(nullptr);
    g_fail_op = nullptr;
  }
};
}  // namespace

TEST_F(NewMail, TheCopyForAllMailsToIsNeverLostSilently) {
  // The folder named is missing: its copy is kept in mail/unknown/.
  Put("registry.ini", "[Software\\Larkpost]\nAlltoOneForward=TRUE\nAllMailsTo=archive\n");
  Spool("m5", "1", {"bob@example.org"});
  Route("m5");
  EXPECT_TRUE(platform::FileExists("mail/bob/m5.in"));
  EXPECT_TRUE(platform::FileExists("mail/unknown/m5.in"));
  EXPECT_TRUE(platform::ListFiles("mail", "*").empty());

  // Not even mail/unknown/ takes it: the message stays in the spool as
  // received, for the next start to route again.
  platform::MakeFolder("mail/archive");
  Spool("m6", "1", {"bob@example.org"});
  {
    FaultScope fail("copy", {"archive/", "unknown/"});
    Route("m6");
  }
  EXPECT_TRUE(platform::FileExists("mail/m6.mhd"));
  EXPECT_TRUE(platform::FileExists("mail/m6.in"));
  EXPECT_EQ(Slurp("mail/m6.mhd").substr(0, 4), "1\r\r\n");
  EXPECT_TRUE(platform::FileExists("mail/bob/m6.in")) << "bob's own copy was made";
}

// A queue file that cannot be written leaves the account its mailbox copy;
// one whose flush (the commit's) fails leaves the whole message in the
// spool, routed again later, and nothing for the gateway.
TEST_F(NewMail, AnAccountKeepsItsCopyWhenTheMapiQueueFileIsNotDurable) {
  Put("registry.ini", "[Software\\Larkpost]\nMapiEnabled=TRUE\n");
  platform::MakeFolder("cmcqueue");
  dlg.mapiForward = {{"bob", "Bob Smith", "SMTP:bob@corp"}};
  {
    dlg.forwardedToMapi.clear();
    Spool("m7", "1", {"bob@example.org"});
    {
      FaultScope fail("write", {"cmcqueue"});
      Route("m7");
    }
    EXPECT_TRUE(platform::FileExists("mail/bob/m7.in"));
    EXPECT_FALSE(platform::FileExists("cmcqueue/m7.in"));
    EXPECT_TRUE(dlg.forwardedToMapi.empty());
    EXPECT_TRUE(platform::ListFiles("mail", "*").empty());
    platform::RemoveFile("mail/bob/m7.in");
  }
  {
    dlg.forwardedToMapi.clear();
    Spool("m8", "1", {"bob@example.org"});
    {
      FaultScope fail("sync", {"cmcqueue"});
      Route("m8");
    }
    EXPECT_FALSE(platform::FileExists("mail/bob/m8.in"));
    EXPECT_FALSE(platform::FileExists("cmcqueue/m8.in"));
    EXPECT_TRUE(dlg.forwardedToMapi.empty());
    EXPECT_TRUE(platform::FileExists("mail/m8.in")) << "kept for the next routing";
    Route("m8");
    EXPECT_TRUE(platform::FileExists("cmcqueue/m8.in"));
    EXPECT_EQ(dlg.forwardedToMapi, std::vector<std::string>{"m8.in"}) << "handed over once it is flushed";
  }
}

TEST(LocalSubmit, StoredFormTable) {
  struct Case {
    const char* label;
    std::string message, stored;
  } cases[] = {
      {"LF lines", "Subject: r\n\nbody\n", "Subject: r\r\r\n\r\r\nbody\r\r\n.\r\r\n"},
      {"CR LF lines", "a\r\nb\r\n", "a\r\r\nb\r\r\n.\r\r\n"},
      {"a bare CR ends a line", "a\rb", "a\r\r\nb\r\r\n.\r\r\n"},
      {"dots doubled at line starts", ".\n..x\nin.side\n", "..\r\r\n...x\r\r\nin.side\r\r\n.\r\r\n"},
      {"empty", "", ".\r\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(StoredFormOfMessage(c.message), c.stored) << c.label;
}

TEST_F(NewMail, ASubmittedReportReachesALocalMailbox) {
  SubmitLocalMessage(dlg, "<>", "<bob@example.org>", "Subject: report\n\nfailed\n");
  dlg.FinishCommits();
  std::vector<std::string> box = platform::ListFiles("mail/bob", "*.in");
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(Slurp("mail/bob/" + box[0]), "Subject: report\r\r\n\r\r\nfailed\r\r\n.\r\r\n");
  EXPECT_TRUE(platform::ListFiles("mail", "*").empty()) << "routed and gone from the spool";
}

// A base name can come again after a restart (names run ahead of the clock
// at more than a thousand messages a second): the mailbox keeps the earlier
// message, and the new one arrives beside it; routing the new one again
// after a crash finds its own copy and adds none.
TEST_F(NewMail, AMessageNeverReplacesAnotherOfTheSameName) {
  Put("mail/bob/m8.in", "earlier\r\r\n.\r\r\n");
  Put("mail/carol/m8.in", "earlier\r\r\n.\r\r\n");
  Put("mail/carol/m8_1.in", "another\r\r\n.\r\r\n");
  Spool("m8", "1", {"bob@example.org", "carol@example.org"});
  Route("m8");
  EXPECT_EQ(Slurp("mail/bob/m8.in"), "earlier\r\r\n.\r\r\n");
  EXPECT_EQ(Slurp("mail/bob/m8_1.in"), "Subject: m\r\r\n\r\r\nbody\r\r\n.\r\r\n");
  EXPECT_EQ(Slurp("mail/carol/m8_2.in"), "Subject: m\r\r\n\r\r\nbody\r\r\n.\r\r\n");
  EXPECT_TRUE(platform::ListFiles("mail", "*").empty());

  // Routed again (the spool files back as after a crash before their removal).
  Spool("m8", "1", {"bob@example.org"});
  Route("m8");
  EXPECT_EQ(platform::ListFiles("mail/bob", "*.in"), (std::vector<std::string>{"m8.in", "m8_1.in"}));
}

// Routing is asynchronous: from its start until its commit has answered,
// and from the end of a message's data until the commit stage answers for
// it (reception prepares its routing meanwhile), a
// second routing of the same message (the retry at a reload) is refused.
TEST_F(NewMail, HeldMessageIsNotRoutedTwice) {
  Spool("m9", "1", {"bob@example.org"});
  ProcessNewMail(dlg, "m9");
  ASSERT_EQ(dlg.commits.size(), 1u);
  EXPECT_FALSE(RouteSpooledMail(dlg, "m9")) << "its routing waits for the commit";
  EXPECT_EQ(dlg.commits.size(), 1u) << "no second routing started";
  dlg.FinishCommits();
  EXPECT_TRUE(platform::FileExists("mail/bob/m9.in"));
  EXPECT_TRUE(platform::ListFiles("mail", "*").empty());

  // Reception prepares the routing at the end of the data: it is decided,
  // but nothing is placed before the message is durable.
  Spool("m10", "1", {"bob@example.org"});
  bool placed = false;
  std::shared_ptr<PendingRouting> pending = PrepareNewMail(dlg, "m10", {}, [&] { placed = true; }, {});
  dlg.FinishCommits();
  EXPECT_FALSE(RouteSpooledMail(dlg, "m10")) << "reception's commit has not answered";
  EXPECT_FALSE(platform::FileExists("mail/bob/m10.in"));
  pending->Proceed(true);
  dlg.FinishCommits();
  EXPECT_TRUE(placed);
  EXPECT_TRUE(platform::FileExists("mail/bob/m10.in"));
  EXPECT_TRUE(platform::ListFiles("mail", "*").empty());

  // Refused after all: no copy, no callback, and the hold is gone.
  Spool("m11", "1", {"bob@example.org"});
  placed = false;
  pending = PrepareNewMail(dlg, "m11", {}, [&] { placed = true; }, {});
  pending->Proceed(false);
  dlg.FinishCommits();
  EXPECT_FALSE(placed);
  EXPECT_FALSE(platform::FileExists("mail/bob/m11.in"));
  EXPECT_TRUE(RouteSpooledMail(dlg, "m11"));
  dlg.FinishCommits();
  EXPECT_TRUE(platform::FileExists("mail/bob/m11.in"));
}
