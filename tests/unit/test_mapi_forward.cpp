// The gateway's forward of a queue file through stand-ins for the library's
// calls (logon, send, logoff and their order, what stays and what is
// logged), its one worker thread, and the mapifwd.ctl loader.
#include <gtest/gtest.h>

#include <utime.h>

#include <thread>

#include "core/settings.h"
#include "mapi/mapi_forward.h"
#include "mapi/mapi_forward_table.h"
#include "mapi/queue_retry.h"
#include "platform/paths.h"
#include "platform/text_file.h"
#include "fake_server.h"
#include "file_helpers.h"
#include "loop_helpers.h"

using namespace testing_support;

namespace {

// Envelope lines end in CR LF and close with X-CMCEND; the message after them uses the stored CR
// CR LF. A test below relies on the cut falling exactly there, with the first kept byte the S of
// Subject.
constexpr char kMessage[] = "X-CMC_TO:Bob;SMTP:bob@corp;\r\nX-CMCEND\r\nSubject: hi\r\r\n\r\r\nbody\r\r\n.\r\r\n";

// The library as the forward sees it: each call recorded, with its thread.
struct FakeLibrary {
  // Both default to success, so a test sets just the answer it wants refused.
  CMC_return_code logonAnswer = CMC_SUCCESS, sendAnswer = CMC_SUCCESS;
  std::vector<std::string> calls;
  std::string user, password;
  std::vector<std::thread::id> threads;
  // The lambdas hold a pointer to this object, so it must outlive every copy of the returned
  // calls. They read the answers when called, not when built. Nothing here locks: a test may read
  // the records only once the calling thread has gone idle.
  CmcCalls Calls() {
    return CmcCalls{
        [this](const std::string& u, const std::string& p) {
          calls.push_back("logon");
          threads.push_back(std::this_thread::get_id());
          user = u;
          password = p;
          return logonAnswer;
        },
        [this](CMC_message*) {
          calls.push_back("send");
          threads.push_back(std::this_thread::get_id());
          return sendAnswer;
        },
        [this] {
          calls.push_back("logoff");
          threads.push_back(std::this_thread::get_id());
          return CMC_SUCCESS;
        },
    };
  }
};

// dir is declared first, so the temporary folder exists before SetUp fills it and goes away after
// the other members.
class Forward : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::MakeFolder("cmcqueue");
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its profile
    // and password.
    ASSERT_TRUE(platform::CreateSettingsKey(kSettingsKey));
    ASSERT_TRUE(WriteSetting(kSettingsKey, "MapiProfile", "Gateway"));
    ASSERT_TRUE(WriteSetting(kSettingsKey, "MapiPassword", "s3cret-word"));
  }
  void Run(const std::string& name) {
    // Runs on the test's own thread, so library and logged can be read as soon as it returns.
    ForwardQueueFile([this](const std::string& text) { logged.push_back(text); }, library.Calls(), name);
  }
  ScopedTempDir dir;
  FakeLibrary library;
  std::vector<std::string> logged;
};

}  // namespace

// Every accepted logon is paired with a logoff, even when the send is refused or the file is
// absent; a refused logon gets none. The logged number is the failing call's code. The 300 comes
// without a recorded send, so it is not one of the fake's answers.
TEST_F(Forward, OutcomesOfTheExchange) {
  struct Case {
    const char* what;
    bool fileThere;
    CMC_return_code logon, send;
    std::vector<std::string> calls;
    std::string log;
    // False for two reasons: success removes the file, while in the last case there was none and
    // the forward must not create one.
    bool fileStays;
  } cases[] = {
      {"success",
       true,
       CMC_SUCCESS,
       CMC_SUCCESS,
       {"logon", "send", "logoff"},
       "Successful Mapi Forward for q.in",
       false},
      {"logon refused", true, CMC_E_LOGON_FAILURE, CMC_SUCCESS, {"logon"}, "Unable to logon to MSMail 19", true},
      {"send refused",
       true,
       CMC_SUCCESS,
       CMC_E_RECIPIENT_NOT_FOUND,
       {"logon", "send", "logoff"},
       "UnSuccessful Mapi Forward for q.in because of 23",
       true},
      {"no queue file",
       false,
       CMC_SUCCESS,
       CMC_SUCCESS,
       {"logon", "logoff"},
       "UnSuccessful Mapi Forward for q.in because of 300",
       false},
  };
  for (const Case& c : cases) {
    // The refused cases leave q.in behind, and it would otherwise turn the "no queue file" case
    // into a normal send.
    platform::RemoveFile("cmcqueue/q.in");
    if (c.fileThere) Put("cmcqueue/q.in", kMessage);
    // A fresh value clears the recorded calls and credentials as well as the answers, so no case
    // passes on what an earlier one left.
    library = FakeLibrary{};
    library.logonAnswer = c.logon;
    library.sendAnswer = c.send;
    logged.clear();
    Run("q.in");
    EXPECT_EQ(library.calls, c.calls) << c.what;
    // Compared as a whole list: one forward writes exactly one line.
    EXPECT_EQ(logged, std::vector<std::string>{c.log}) << c.what;
    EXPECT_EQ(platform::FileExists("cmcqueue/q.in"), c.fileStays) << c.what;
    EXPECT_EQ(library.user, "Gateway") << c.what;
    EXPECT_EQ(library.password, "s3cret-word") << c.what;
  }
}

// Sealed at rest, unsealed for the logon, and nowhere else.
TEST_F(Forward, ThePasswordGoesToTheLogonOnly) {
  // The send is refused on purpose: the queue file stays and a failure is logged, so both loops
  // below have something to search. After a success the folder would be empty and its loop would
  // check nothing.
  Put("cmcqueue/q.in", kMessage);
  library.sendAnswer = CMC_E_FAILURE;
  Run("q.in");
  EXPECT_EQ(library.password, "s3cret-word");
  EXPECT_EQ(Slurp("registry.ini").find("s3cret-word"), std::string::npos);
  // Searches for the shorter "s3cret", so a shortened password in a line is caught too.
  for (const std::string& line : logged) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  for (const std::string& file : platform::ListFiles("cmcqueue", "*")) {
    EXPECT_EQ(Slurp("cmcqueue/" + file).find("s3cret"), std::string::npos) << file;
  }
}

TEST_F(Forward, OneWorkerThreadForwardsInTurnAndTheCallerNeverWaits) {
  FakeServer server;
  for (const char* name : {"a.in", "b.in", "c.in"}) Put(std::string("cmcqueue/") + name, kMessage);
  {
    // Declared after server and inside its own block, so the gateway is gone before the recorded
    // calls are examined and before server is destroyed.
    MapiGateway gateway(server, library.Calls());
    for (const char* name : {"a.in", "b.in", "c.in"}) gateway.Queue(name);
    // The worker thread writes server.logged, so the list may be read only after this returns.
    gateway.WaitIdle();
    EXPECT_EQ(server.logged,
              (std::vector<std::string>{"Successful Mapi Forward for a.in", "Successful Mapi Forward for b.in",
                                        "Successful Mapi Forward for c.in"}));
  }
  // Three files times logon, send and logoff: each file gets a session of its own.
  EXPECT_EQ(library.calls.size(), 9u);
  // Guards threads[0] below, and keeps the loop from passing just because it had nothing to
  // compare.
  ASSERT_FALSE(library.threads.empty());
  for (std::thread::id id : library.threads) {
    EXPECT_EQ(id, library.threads[0]);
    EXPECT_NE(id, std::this_thread::get_id());
  }
  EXPECT_TRUE(platform::ListFiles("cmcqueue", "*").empty());
}

TEST_F(Forward, ADetachedGatewayTakesNoMoreNamesAndLogsNothing) {
  FakeServer server;
  Put("cmcqueue/a.in", kMessage);
  MapiGateway gateway(server, library.Calls());
  // Detached before the name is queued, so the name is dropped rather than held for later; the
  // file itself stays in cmcqueue/.
  gateway.Detach();
  gateway.Queue("a.in");
  // Must return although no work was taken; a wait for the dropped name would hang the test.
  gateway.WaitIdle();
  EXPECT_TRUE(library.calls.empty());
  EXPECT_TRUE(server.logged.empty());
  EXPECT_TRUE(platform::FileExists("cmcqueue/a.in"));
}

namespace {

struct TableCase {
  const char* what;
  // Raw file bytes. An entry is three lines in a row: account, MAPI name, MAPI address.
  std::string stored;
  MapiForwardTable table;
  std::vector<std::string> logged;
};

}  // namespace

TEST(MapiForwardTableFile, Loads) {
  ScopedTempDir dir;
  // Exactly at the limits. The cases that append one x reach 64 and 47 characters and lose the
  // entry, while reading goes on at the next group of three lines, so v still loads after a bad u.
  const std::string name63(63, 'n'), address46(46, 'a');
  TableCase cases[] = {
      {"two entries of one account, stored CR LF",
       "bob\r\nBob Smith\r\nSMTP:bob@corp\r\nBOB\r\nBob Two\r\nEX:/o=corp/bob\r\n",
       {{"bob", "Bob Smith", "SMTP:bob@corp"}, {"BOB", "Bob Two", "EX:/o=corp/bob"}},
       {}},
      {"bare LF ends and a last line without one",
       "carol\nCarol\nSMTP:carol@corp",
       {{"carol", "Carol", "SMTP:carol@corp"}},
       {}},
      {"values at their rooms", "u\r\n" + name63 + "\r\n" + address46 + "\r\n", {{"u", name63, address46}}, {}},
      {"a name past its room",
       "u\r\n" + name63 + "x\r\nA\r\nv\r\nV\r\nB\r\n",
       {{"v", "V", "B"}},
       {"mapifwd.ctl: entry for u left out, the MAPI name is longer than 63 characters"}},
      {"an address past its room",
       "u\r\nU\r\n" + address46 + "x\r\n",
       {},
       {"mapifwd.ctl: entry for u left out, the MAPI address is longer than 46 characters"}},
      {"a ';' would move the address",
       "u\r\nSmith; Bob\r\nA\r\nw;x\r\nW\r\nB\r\n",
       {},
       {"mapifwd.ctl: entry for u left out, a value holds ';'",
        "mapifwd.ctl: entry for w;x left out, a value holds ';'"}},
      {"an incomplete last entry",
       "u\r\nU\r\nA\r\nv\r\nV\r\n",
       {{"u", "U", "A"}},
       {"mapifwd.ctl: incomplete last entry left out"}},
      {"an empty file", "", {}, {}},
  };
  for (const TableCase& c : cases) {
    Put("mapifwd.ctl", c.stored);
    // Starts with an entry so that a loader which appends instead of replacing fails on the size.
    MapiForwardTable table{{"stale", "entry", "x"}};
    std::vector<std::string> logged;
    LoadMapiForwardTable(table, [&logged](const std::string& text) { logged.push_back(text); });
    // Fatal, because the loop below indexes both tables by the same i.
    ASSERT_EQ(table.size(), c.table.size()) << c.what;
    for (std::size_t i = 0; i < table.size(); ++i) {
      EXPECT_EQ(table[i].fromUser, c.table[i].fromUser) << c.what;
      EXPECT_EQ(table[i].mapiUser, c.table[i].mapiUser) << c.what;
      EXPECT_EQ(table[i].mapiAddress, c.table[i].mapiAddress) << c.what;
    }
    EXPECT_EQ(logged, c.logged) << c.what;
  }
}

TEST(MapiForwardTableFile, AMissingFileIsAnEmptyTableWithoutALogLine) {
  ScopedTempDir dir;
  // A missing file must still clear the old entry, yet unlike an incomplete one it is no reason to
  // log.
  MapiForwardTable table{{"stale", "entry", "x"}};
  std::vector<std::string> logged;
  LoadMapiForwardTable(table, [&logged](const std::string& text) { logged.push_back(text); });
  EXPECT_TRUE(table.empty());
  EXPECT_TRUE(logged.empty());
}

// The files that stay in cmcqueue/: tried again when due, further apart
// after each failure, and past the give-up age kept in the account's mailbox.
class StayingFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::MakeFolder("cmcqueue");
    platform::MakeFolder("mail");
    platform::MakeFolder("mail/bob");
    // Takes messages whose recipient matches no table entry; mail/bob is for the account named in
    // the table.
    platform::MakeFolder("mail/unknown");
  }
  // A queue file written `age` seconds before kNow.
  void Queue(const std::string& name, std::time_t age) {
    Put("cmcqueue/" + name, kMessage);
    // Set after the write, which would otherwise stamp the file with the real time instead of an
    // age relative to kNow.
    struct utimbuf times {
      kNow - age, kNow - age
    };
    // A failure here leaves only this helper; the calling test continues.
    ASSERT_EQ(::utime(("cmcqueue/" + name).c_str(), &times), 0);
  }
  void Pass(std::time_t now) {
    QueueRetryPass pass;
    pass.log = [this](const std::string& text) { logged.push_back(text); };
    // Stands in for the real forward: true means sent and the file gone, false means it stays. The
    // name is recorded first, so refused tries count as well.
    pass.forward = [this](const std::string& name) {
      tried.push_back(name);
      if (!sendWorks) return false;
      platform::RemoveFile("cmcqueue/" + name);
      return true;
    };
    // The address equals the one in kMessage, which is how a given-up file finds its way to bob.
    pass.table = {{"bob", "Bob", "SMTP:bob@corp"}};
    pass.now = now;
    pass.giveUpHours = 2;
    // retries belongs to the fixture, so failure counts and due times carry over from one Pass to
    // the next.
    RetryQueueFiles(pass, retries);
  }
  static constexpr std::time_t kNow = 1700000000;
  ScopedTempDir dir;
  QueueRetries retries;
  std::vector<std::string> logged, tried;
  bool sendWorks = false;
};

// A file without a retry record counts as having failed once and is due 300 seconds after it was
// written. At kNow a.in is 60 seconds old and waits; b.in is 600 and is tried. That second failure
// puts b.in off by 600 seconds, past kNow + 300 but due at kNow + 600.
TEST_F(StayingFiles, ARefusedForwardIsTriedAgainLaterAndThenSent) {
  Queue("a.in", 60);     // just written: routing may still be handing it over
  Queue("b.in", 600);    // an earlier run's, due
  Pass(kNow);
  EXPECT_EQ(tried, std::vector<std::string>{"b.in"});
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "Mapi queue file b.in stays after 2 failed forwards, next try in 10 minutes");
  tried.clear();
  Pass(kNow + 300);  // a.in is due now, b.in not yet
  EXPECT_EQ(tried, std::vector<std::string>{"a.in"});
  tried.clear();
  sendWorks = true;
  Pass(kNow + 600);
  EXPECT_EQ(tried, std::vector<std::string>{"b.in"});
  EXPECT_FALSE(platform::FileExists("cmcqueue/b.in"));
  // A sent file's record goes too, so the map does not grow with finished names.
  EXPECT_FALSE(retries.contains("b.in"));
}

TEST_F(StayingFiles, PastTheGiveUpAgeTheMessageLandsInTheAccountsMailbox) {
  // Exactly the two hours of giveUpHours: the limit itself already counts as past. Giving up is
  // decided before any try, so tried stays empty.
  Queue("old.in", 2 * 3600);
  Pass(kNow);
  EXPECT_TRUE(tried.empty()) << "not sent any more";
  EXPECT_FALSE(platform::FileExists("cmcqueue/old.in"));
  // Only the envelope through X-CMCEND is cut; the stored line ends and the final dot line are
  // kept.
  EXPECT_EQ(Slurp("mail/bob/old.in"), "Subject: hi\r\r\n\r\r\nbody\r\r\n.\r\r\n");
  EXPECT_EQ(logged, std::vector<std::string>{"Mapi Forward for old.in given up after 2 hours, kept in mail/bob/old.in"});

  // No entry names its recipient any more: mail/unknown/ keeps it.
  Put("cmcqueue/lost.in", "X-CMC_TO:Gone;SMTP:gone@corp;\r\nX-CMCEND\r\nbody\r\n");
  struct utimbuf times {
    kNow - 3 * 3600, kNow - 3 * 3600
  };
  ASSERT_EQ(::utime("cmcqueue/lost.in", &times), 0);
  Pass(kNow);
  EXPECT_EQ(Slurp("mail/unknown/lost.in"), "body\r\n");
  EXPECT_FALSE(platform::FileExists("cmcqueue/lost.in"));
}

// The wait doubles per failure: 300 * 2^(n-1), so 6 gives 300 * 32 = 9600. The seventh would be
// 19200 and is held at 14400. A count of 50 shows the cap holds where plain doubling would no
// longer fit in 32 bits.
TEST(QueueRetrySchedule, GrowsFromFiveMinutesToFourHours) {
  EXPECT_EQ(QueueRetryInterval(1).count(), 300);
  EXPECT_EQ(QueueRetryInterval(2).count(), 600);
  EXPECT_EQ(QueueRetryInterval(6).count(), 9600);
  EXPECT_EQ(QueueRetryInterval(50).count(), 4 * 3600);
  // Empty text and zero both fall back to 120 hours; "48h" counts by its leading digits.
  EXPECT_EQ(GiveUpHours(""), 120);
  EXPECT_EQ(GiveUpHours("48h"), 48);
  EXPECT_EQ(GiveUpHours("0"), 120);
}
