// One relay pass over a spooled message, with a fake delivery in place of
// the SMTP client: what stays in the mail header file, what leaves the
// spool, what the sender is told and what the log says.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/background_removal.h"
#include "platform/paths.h"
#include "relay/relay_commands.h"
#include "relay/relay_pass.h"
#include "relay/relay_queue.h"
#include "fake_server.h"
#include "file_helpers.h"
#include "loop_helpers.h"

using testing_support::Put;
using testing_support::Slurp;

namespace {

namespace fs = std::filesystem;

// Runs relay passes on a message "m" whose header and data files the tests write themselves, and
// checks the files, the submitted reports, the log and the returned outcome afterwards. Pass()
// hands RunRelayPass a fake delivery that records its jobs and answers from a table. The give-up
// tests build on the same fixture but go through the shared queue: an entry is added, then taken,
// and only then given up. File faults are set through a global hook, which must be taken off again
// before the files are looked at.
const std::string kStamp = "20261218120000";
// Spool lines end in CR CR LF, here and in the header file, while the reports checked below have
// plain LF, so the text is converted on the way into a report.
const std::string kData = "Subject: hello\r\r\nFrom: alice@example.org\r\r\n\r\r\nbody\r\r\n.\r\r\n";

// Builds the header file both as input and as the expected result: try count, reception stamp,
// sender line, then one line for each recipient. Header(2, S, {R}) gives "2", the stamp, S and R,
// each closed by CR CR LF. As the comparison is exact, a change in letter case or line ends fails
// a test.
std::string Header(int count, const std::string& sender, const std::vector<std::string>& recipients,
                   const std::string& stamp = kStamp) {
  std::string text = std::to_string(count) + "\r\r\n" + stamp + "\r\r\n" + sender + "\r\r\n";
  for (const std::string& r : recipients) text += r + "\r\r\n";
  return text;
}

DeliveryResult Result(DeliveryOutcome outcome, const std::string& detail) {
  // The middle value is the peer that answered. It is left empty just for a temporary failure
  // without any detail, as && binds tighter than the conditional.
  return {outcome, outcome == DeliveryOutcome::Temporary && detail.empty() ? "" : "mx.test [127.0.0.9]", detail};
}

class RelayPassTest : public ::testing::Test {
 protected:
  // The times are fixed so that log lines can be compared as text: the stamp is 12:00:00 and the
  // pass starts an hour later, at 13:00:00.
  void SetUp() override {
    fs::create_directories("mail/unknown");
    settings.heloName = "relay.example.org";
    settings.now = *ParseReceptionStamp(kStamp) + 3600;
    // The argument is the number of passes that have failed, this one included, which is the try
    // count less one: a count of 2 waits 100 seconds, a count of 5 waits 400.
    settings.interval = [](int failed) { return std::chrono::seconds(100 * failed); };
    // Reads settings.now at the moment of the call, so a test that moves settings.now moves this
    // clock with it. The lambda holds the fixture's address, so settings must not be used after
    // the fixture is gone.
    settings.clock = [this] { return settings.now + conversationTime; };
  }

  // Runs the pass over message "m" with the given files; each recipient's
  // delivery answers as `answers` says for its line, else for its domain
  // (delivered when neither is listed).
  PassOutcome Pass(const std::string& header, std::int32_t tries = 2) {
    // Both files are written anew on every call, so a loop over cases starts each one from a full
    // spool whatever the case before left.
    Put("mail/m.mhd", header);
    Put("mail/m.in", kData);
    DeliverFunction deliver = [this](const DeliveryJob& job) {
      jobs.push_back(job);
      DeliveryResult all;
      for (const RelayRecipient& r : job.recipients) {
        auto it = answers.find(r.line);
        if (it == answers.end()) it = answers.find(r.domain);
        // One result is added for each recipient, in the order of the job, which is how a result
        // is matched to its recipient.
        all.each.push_back(it != answers.end() ? it->second : Result(DeliveryOutcome::Delivered, "250 OK"));
      }
      return all;
    };
    // The try count is passed apart from the one in the header text. A test that changes one must
    // change the other to keep the two in step.
    return RunRelayPass(server, RelayItem{"m", tries, true}, deliver, settings);
  }

  // Adds the prefix with the message's name, so the tests give just the text after it.
  bool LoggedLine(const std::string& text) const { return server.Logged("Relay m: " + text); }

  testing_support::ScopedTempDir dir;
  testing_support::FakeServer server;
  PassSettings settings;
  std::map<std::string, DeliveryResult> answers;
  std::vector<DeliveryJob> jobs;
  std::time_t conversationTime = 0;  // how long the pass has run when the clock is read
};

TEST_F(RelayPassTest, TemporaryRecipientIsWrittenBackAndPermanentOneReported) {
  // One job carries both recipients, and their fates differ: the first must stay in the spool, the
  // second must leave it with a report.
  answers["temp.test"] = Result(DeliveryOutcome::Temporary, "451 try later");
  answers["perm.test"] = Result(DeliveryOutcome::Permanent, "550 5.1.1 no such user");
  PassOutcome outcome =
      Pass(Header(2, "MAIL FROM:<Alice@example.org> SIZE=40", {"RCPT TO:<Bob@Temp.Test>", "RCPT TO:<carl@perm.test>"}));

  EXPECT_FALSE(outcome.finished);
  // The count is 2, so one pass has failed and the interval is 100 * 1.
  EXPECT_EQ(outcome.retryAfter, std::chrono::seconds(100));
  // The count goes up to 3 and the sender line is kept as it was, SIZE included, while the
  // recipient that stays is written in its lower-cased form.
  EXPECT_EQ(Slurp("mail/m.mhd"), Header(3, "MAIL FROM:<Alice@example.org> SIZE=40", {"rcpt to:<Bob@temp.test>"}));
  EXPECT_EQ(Slurp("mail/m.in"), kData);
  // The new header is written to this scratch file and renamed over the old one, so nothing may be
  // left under the scratch name.
  EXPECT_FALSE(fs::exists("mail/m.tmp"));

  // One job: our own name, the sender of line 3, and the recipient lines
  // with their domains, lower-cased but for the local part, which is the
  // receiver's (RFC 5321 section 2.4).
  ASSERT_EQ(jobs.size(), 1u);
  const DeliveryJob& job = jobs[0];
  EXPECT_EQ((std::vector<std::string>{job.senderCommand, job.dataFile, job.heloName}),
            (std::vector<std::string>{"mail from:<Alice@example.org>", "mail/m.in", "relay.example.org"}));
  ASSERT_EQ(job.recipients.size(), 2u);
  EXPECT_EQ(
      (std::vector<std::string>{job.recipients[0].domain, job.recipients[0].line, job.recipients[1].domain,
                                job.recipients[1].line}),
      (std::vector<std::string>{"temp.test", "rcpt to:<Bob@temp.test>", "perm.test", "rcpt to:<carl@perm.test>"}));

  ASSERT_EQ(server.submitted.size(), 1u);
  const auto& report = server.submitted[0];
  // The empty sender keeps a report that cannot be delivered from causing another report.
  EXPECT_EQ(report.sender, "<>");
  EXPECT_EQ(report.recipient, "<Alice@example.org>");
  EXPECT_NE(report.message.find("Final-Recipient: rfc822; carl@perm.test\n"), std::string::npos);
  EXPECT_NE(report.message.find("Status: 5.1.1\n"), std::string::npos);
  EXPECT_NE(report.message.find("Subject: hello\nFrom: alice@example.org\n"), std::string::npos);
  // A deferred recipient may still get the message, so the report must not name it.
  EXPECT_EQ(report.message.find("Bob@temp.test"), std::string::npos);

  // 13:00:00 plus the 100 seconds of the interval is 13:01:40.
  EXPECT_TRUE(LoggedLine("<Bob@temp.test> deferred (451 try later), next try at 2026-12-18 13:01:40"));
  EXPECT_TRUE(LoggedLine("<carl@perm.test> given up (550 5.1.1 no such user)"));
  EXPECT_TRUE(LoggedLine("failure report sent to <Alice@example.org>"));
}

// Five recipients of one domain in one job, each judged on its own: the
// envelope keeps exactly the deferred ones, the report names exactly the
// refused one, and each gets its log line.
TEST_F(RelayPassTest, EachRecipientOfOneTransactionIsJudgedAlone) {
  // All five share a domain, so the answers are keyed by the whole line. The lines for a and d are
  // not listed and count as delivered.
  answers["rcpt to:<b@one.test>"] = Result(DeliveryOutcome::Temporary, "450 4.2.0 mailbox busy");
  answers["rcpt to:<c@one.test>"] = Result(DeliveryOutcome::Permanent, "550 5.1.1 no such user");
  answers["rcpt to:<e@one.test>"] = Result(DeliveryOutcome::Temporary, "450 4.2.0 mailbox busy");
  const std::vector<std::string> lines = {"RCPT TO:<a@one.test>", "RCPT TO:<b@one.test>", "RCPT TO:<c@one.test>",
                                          "RCPT TO:<d@one.test>", "RCPT TO:<e@one.test>"};
  EXPECT_FALSE(Pass(Header(2, "MAIL FROM:<alice@example.org>", lines)).finished);

  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].recipients.size(), 5u);
  EXPECT_EQ(Slurp("mail/m.mhd"),
            Header(3, "MAIL FROM:<alice@example.org>", {"rcpt to:<b@one.test>", "rcpt to:<e@one.test>"}));
  ASSERT_EQ(server.submitted.size(), 1u);
  const std::string& report = server.submitted[0].message;
  EXPECT_NE(report.find("Final-Recipient: rfc822; c@one.test\n"), std::string::npos);
  // Neither the delivered nor the deferred recipients may appear anywhere in the text, quoted
  // parts included.
  for (const char* other : {"a@one.test", "b@one.test", "d@one.test", "e@one.test"}) {
    EXPECT_EQ(report.find(other), std::string::npos) << other;
  }
  for (const char* kept : {"<a@one.test>", "<d@one.test>"}) {
    EXPECT_TRUE(LoggedLine(std::string(kept) + " delivered to mx.test [127.0.0.9]: 250 OK"));
  }
  EXPECT_TRUE(LoggedLine("<b@one.test> deferred (450 4.2.0 mailbox busy), next try at 2026-12-18 13:01:40"));
  EXPECT_TRUE(LoggedLine("<c@one.test> given up (550 5.1.1 no such user)"));
  EXPECT_TRUE(LoggedLine("<e@one.test> deferred (450 4.2.0 mailbox busy), next try at 2026-12-18 13:01:40"));
}

TEST_F(RelayPassTest, MessageLeavesTheSpoolWhenNoRecipientIsLeft) {
  struct Case {
    const char* label;
    std::vector<std::string> recipients;
    // Recipients of different domains still go out in one job, so three recipients give 1. With no
    // readable recipient the delivery is not called at all, which gives 0.
    std::size_t jobs;
  };
  const Case cases[] = {
      {"all delivered", {"RCPT TO:<a@one.test>", "RCPT TO:<b@two.test>", "RCPT TO:<c@one.test>"}, 1},
      {"no recipient", {}, 0},
      {"unreadable line only", {"RCPT TO:nobody"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    jobs.clear();
    // The checks after the loop look at the log of the last case alone, because the log is emptied
    // at the start of each case.
    server.logged.clear();
    PassOutcome outcome = Pass(Header(2, "MAIL FROM:<alice@example.org>", c.recipients));
    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(jobs.size(), c.jobs);
    // Files are removed in the background, the header under an interim name. Without this wait the
    // checks below would race with the removal.
    platform::WaitForBackgroundRemovals();
    for (const char* file : {"mail/m.mhd", "mail/m.in", "mail/m.tmp", "mail/.m.mhd.remove"}) {
      EXPECT_FALSE(fs::exists(file)) << file;
    }
    EXPECT_TRUE(server.submitted.empty());
  }
  // The log writes the path with backslashes, while the file itself is found under mail/unknown/.
  EXPECT_TRUE(LoggedLine("unreadable recipient line rcpt to:nobody, data copied to mail\\unknown\\m.in"));
  EXPECT_EQ(Slurp("mail/unknown/m.in"), kData);
}

// A line the one reader cannot read never comes from routing; whatever its
// markers say, no mail goes to a host taken from outside the brackets. The
// line is dropped, the data kept in mail/unknown/, the other lines served.
TEST_F(RelayPassTest, UnreadableLineIsDroppedAndTheDataKeptAside) {
  struct Case {
    const char* label;
    const char* line;
  };
  const Case cases[] = {
      {"at sign before the brackets", "RCPT TO:far@wrong.test<bob>"},
      {"at sign after the brackets", "RCPT TO:<bob>@wrong.test"},
      {"reversed brackets", "RCPT TO:>bob@wrong.test<"},
      {"no brackets", "RCPT TO:bob@wrong.test"},
      {"no at sign", "RCPT TO:<bob>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    jobs.clear();
    server.logged.clear();
    // The copy of the case before is taken away, so finding the file below proves that this case
    // made its own.
    std::filesystem::remove("mail/unknown/m.in");
    // The readable recipient is deferred so that the message stays in the spool and its rewritten
    // header can be read. Were it delivered, the header would be gone.
    answers["two.test"] = Result(DeliveryOutcome::Temporary, "451 later");
    PassOutcome outcome = Pass(Header(2, "MAIL FROM:<alice@example.org>", {c.line, "RCPT TO:<b@two.test>"}));
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_EQ(jobs[0].recipients.size(), 1u);
    EXPECT_EQ(jobs[0].recipients[0].domain, "two.test");
    EXPECT_FALSE(outcome.finished);
    EXPECT_EQ(Slurp("mail/m.mhd"), Header(3, "MAIL FROM:<alice@example.org>", {"rcpt to:<b@two.test>"}));
    EXPECT_EQ(Slurp("mail/unknown/m.in"), kData);
    // The log shows the whole line in lower case, local part too, unlike a readable recipient,
    // whose local part keeps its case.
    EXPECT_TRUE(LoggedLine("unreadable recipient line " + platform::ToLowerAscii(c.line) +
                           ", data copied to mail\\unknown\\m.in"));
    EXPECT_TRUE(server.submitted.empty());
  }
}

TEST_F(RelayPassTest, DeliveredRecipientIsLoggedWithPeerAndReply) {
  Pass(Header(2, "MAIL FROM:<alice@example.org>", {"RCPT TO:<a@one.test>"}));
  EXPECT_TRUE(LoggedLine("<a@one.test> delivered to mx.test [127.0.0.9]: 250 OK"));
  // A plain delivery writes one line and no more, so the log holds nothing else for this pass.
  EXPECT_EQ(server.logged.size(), 1u);
}

TEST_F(RelayPassTest, TroubleAtQuitIsLoggedAndTheRecipientStaysDelivered) {
  DeliveryResult result = Result(DeliveryOutcome::Delivered, "250 2.0.0 Ok: queued as 4F2A");
  // The server had already accepted the message when the QUIT failed. Counting this as a failure
  // would send the same message a second time.
  result.quitFailure = "connection closed";
  answers["one.test"] = result;
  EXPECT_TRUE(Pass(Header(2, "MAIL FROM:<alice@example.org>", {"RCPT TO:<a@one.test>"})).finished);
  EXPECT_TRUE(LoggedLine("<a@one.test> delivered to mx.test [127.0.0.9]: 250 2.0.0 Ok: queued as 4F2A"));
  EXPECT_TRUE(LoggedLine("<a@one.test> QUIT after the delivery failed (connection closed)"));
  // Checked without waiting for the background removals: the header must be gone under its own
  // name as soon as the pass returns, or a later pass could take the message up again.
  EXPECT_FALSE(fs::exists("mail/m.mhd"));
}

TEST_F(RelayPassTest, NextTryCountsFromTheEndOfTheConversationThatDeferred) {
  // A conversation that ran into a ten-minute time-out: the retry is ten
  // minutes later than one counted from the start would be.
  conversationTime = 600;
  answers["temp.test"] = Result(DeliveryOutcome::Temporary, "timed out");
  Pass(Header(2, "MAIL FROM:<alice@example.org>", {"RCPT TO:<bob@temp.test>"}));
  // The start at 13:00:00, plus 600 seconds of conversation, plus the interval of 100 seconds,
  // gives 13:11:40.
  EXPECT_TRUE(LoggedLine("<bob@temp.test> deferred (timed out), next try at 2026-12-18 13:11:40"));
}

// A recipient whose exchanger had no free connection was not tried: it
// waits a second in the queue with no try counted (the count in line 1
// stays), nothing logged for it, and never given up for it; a real failure
// beside it makes the pass a counted one as before.
TEST_F(RelayPassTest, ARecipientWaitingForAConnectionCountsNoTry) {
  DeliveryResult full = Result(DeliveryOutcome::Temporary, "no free connection to 127.0.0.9:25");
  // This field is what sets waiting apart from failing. The outcome is Temporary in both cases,
  // and without the field the pass would count as a try.
  full.waitingFor = "127.0.0.9:25";
  answers["full.test"] = full;
  answers["temp.test"] = Result(DeliveryOutcome::Temporary, "451 try later");
  const std::string sender = "MAIL FROM:<alice@example.org>";
  struct Case {
    const char* label;
    std::vector<std::string> recipients;
    // In seconds since reception. The last case uses 200 hours, beyond the default limit of 120,
    // to show that waiting does not run into the age limit.
    std::time_t age;
    // Where nothing changes, the file keeps its original bytes, "RCPT TO" in capitals. Once a
    // recipient has left, the file is rewritten in lower case, but the count stays at 2 as long as
    // no real failure occurred.
    std::string header;  // afterwards
    bool waiting;
    std::size_t logged;
  };
  const std::time_t received = *ParseReceptionStamp(kStamp);
  const Case cases[] = {
      {"only a full exchanger", {"RCPT TO:<a@full.test>"}, 3600, Header(2, sender, {"RCPT TO:<a@full.test>"}), true,
       0},
      {"one delivered beside it",
       {"RCPT TO:<a@full.test>", "RCPT TO:<b@one.test>"},
       3600,
       Header(2, sender, {"rcpt to:<a@full.test>"}),
       true,
       1},
      {"one deferred beside it",
       {"RCPT TO:<a@full.test>", "RCPT TO:<c@temp.test>"},
       3600,
       Header(3, sender, {"rcpt to:<a@full.test>", "rcpt to:<c@temp.test>"}),
       false,
       1},
      {"older than the limit", {"RCPT TO:<a@full.test>"}, 200 * 3600, Header(2, sender, {"RCPT TO:<a@full.test>"}),
       true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server.logged.clear();
    settings.now = received + c.age;
    const PassOutcome outcome = Pass(Header(2, sender, c.recipients));
    EXPECT_FALSE(outcome.finished);
    EXPECT_EQ(outcome.waitingFor, c.waiting ? std::vector<std::string>{"127.0.0.9:25"} : std::vector<std::string>{});
    // A waiting pass returns after a fixed 5 seconds and does not ask the interval. The counted
    // one gets 100 * 1 from its count of 2.
    EXPECT_EQ(outcome.retryAfter, c.waiting ? std::chrono::seconds(5) : std::chrono::seconds(100));
    EXPECT_EQ(Slurp("mail/m.mhd"), c.header);
    EXPECT_FALSE(fs::exists("mail/m.tmp"));
    EXPECT_TRUE(server.submitted.empty());
    EXPECT_EQ(server.logged.size(), c.logged) << ::testing::PrintToString(server.logged);
  }
}

TEST_F(RelayPassTest, LocalErrorsKeepTheMessage) {
  const std::string header = Header(2, "MAIL FROM:<alice@example.org>", {"RCPT TO:<a@one.test>"});
  answers["one.test"] = Result(DeliveryOutcome::Permanent, "550 no");
  struct Case {
    const char* label;
    const char* failingOp;  // fault seam op on the named path
    const char* failingPath;
    // The header can be removed only after it is written, which is why this test sets up the files
    // and runs the pass itself instead of calling Pass().
    bool removeHeader;
    const char* log;
  };
  const Case cases[] = {
      {"header missing", nullptr, nullptr, true, "cannot open the mail header file; kept for the next pass"},
      {"scratch not created", "create", "mail/m.tmp", false, "cannot create the scratch file; kept for the next pass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Static, so that the hook's lambda can read them without a capture. They are set again for
    // each case, and a null op makes the hook let everything through before the path is looked at.
    static const char* op;
    static const char* path;
    op = c.failingOp;
    path = c.failingPath;
    platform::SetFileFaultHook(
        [](const char* o, const std::string& p) { return op != nullptr && std::string(o) == op && p.ends_with(path); });
    Put("mail/m.mhd", header);
    Put("mail/m.in", kData);
    if (c.removeHeader) fs::remove("mail/m.mhd");
    DeliverFunction deliver = [this](const DeliveryJob& job) {
      jobs.push_back(job);
      return Result(DeliveryOutcome::Delivered, "250 OK");
    };
    PassOutcome outcome = RunRelayPass(server, RelayItem{"m", 5, true}, deliver, settings);
    platform::SetFileFaultHook(nullptr);
    EXPECT_FALSE(outcome.finished);
    // The entry has a count of 5, so four passes have failed, and 100 * 4 is 400 seconds.
    EXPECT_EQ(outcome.retryAfter, std::chrono::seconds(400));
    // The scratch file is created before any delivery. If it came after, a recipient could be
    // served and then stay in the header, and would get the message again.
    EXPECT_TRUE(jobs.empty());
    EXPECT_TRUE(fs::exists("mail/m.in"));
    EXPECT_EQ(fs::exists("mail/m.mhd"), !c.removeHeader);
    if (!c.removeHeader) {
      EXPECT_EQ(Slurp("mail/m.mhd"), header);
    }
    EXPECT_TRUE(LoggedLine(c.log));
  }
}

TEST_F(RelayPassTest, FailedRewriteKeepsTheOldHeaderAndSendsNoReport) {
  const std::string header =
      Header(2, "MAIL FROM:<alice@example.org>", {"RCPT TO:<a@temp.test>", "RCPT TO:<b@perm.test>"});
  answers["temp.test"] = Result(DeliveryOutcome::Temporary, "421 busy");
  answers["perm.test"] = Result(DeliveryOutcome::Permanent, "550 no");
  // The rename is matched by its target, the header file, so the scratch file is written in full
  // and the pass fails at the very last step.
  platform::SetFileFaultHook([](const char* op, const std::string& path) {
    return std::string(op) == "rename" && path.ends_with("mail/m.mhd");
  });
  PassOutcome outcome = Pass(header);
  platform::SetFileFaultHook(nullptr);
  EXPECT_FALSE(outcome.finished);
  // The old header still lists both recipients with a count of 2, as if the pass had not run.
  EXPECT_EQ(Slurp("mail/m.mhd"), header);
  EXPECT_FALSE(fs::exists("mail/m.tmp"));
  // The refused recipient is still queued and will be tried again. A report sent now would be
  // followed by another after the next pass.
  EXPECT_TRUE(server.submitted.empty());
  EXPECT_TRUE(LoggedLine("could not write the new mail header file; all its recipients stay queued"));
}

TEST_F(RelayPassTest, TemporaryFailureIsGivenUpOnTheLastPass) {
  answers["temp.test"] = Result(DeliveryOutcome::Temporary, "451 try later");
  const std::time_t received = *ParseReceptionStamp(kStamp);
  struct Case {
    const char* label;
    // A count of n stands for the pass numbered n - 1: 1000 is the 999th pass and is kept, 1001 is
    // the 1000th and the last.
    std::int32_t tries;
    // The age limit is 120 hours: at 119 a failure is still deferred, at exactly 120 it is given
    // up.
    std::time_t now;
    bool givenUp;
    const char* log;
  };
  const Case cases[] = {
      {"young, 999 passes", 1000, received + 119 * 3600, false, nullptr},
      {"1000 passes", 1001, received + 3600, true, "<a@temp.test> given up, no success in 1000 passes (451 try later)"},
      {"older than the limit", 2, received + 120 * 3600, true,
       "<a@temp.test> given up, not delivered within 120 hours (451 try later)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server.submitted.clear();
    jobs.clear();
    settings.now = c.now;
    PassOutcome outcome = Pass(Header(c.tries, "MAIL FROM:<alice@example.org>", {"RCPT TO:<a@temp.test>"}), c.tries);
    // However old, the message had its try.
    EXPECT_EQ(jobs.size(), 1u);
    EXPECT_EQ(outcome.finished, c.givenUp);
    EXPECT_EQ(fs::exists("mail/m.mhd"), !c.givenUp);
    ASSERT_EQ(server.submitted.size(), c.givenUp ? 1u : 0u);
    if (c.givenUp) {
      // The report carries the status for a delivery time that ran out, not the 451 of the last
      // attempt, which the log line keeps in brackets.
      EXPECT_NE(server.submitted[0].message.find("Status: 4.4.7\n"), std::string::npos);
      EXPECT_TRUE(LoggedLine(c.log));
    }
  }
  // The age limit is the setting's.
  settings.giveUpHours = 200;
  server.submitted.clear();
  EXPECT_FALSE(Pass(Header(2, "MAIL FROM:<alice@example.org>", {"RCPT TO:<a@temp.test>"})).finished);
}

TEST_F(RelayPassTest, SenderLineDecidesMailFromAndWhetherAReportGoes) {
  answers["perm.test"] = Result(DeliveryOutcome::Permanent, "550 no");
  struct Case {
    const char* senderLine;
    const char* mailFrom;
    bool report;
  };
  const Case cases[] = {
      {"MAIL FROM:<a@b.test>", "mail from:<a@b.test>", true},
      {"mail from: <A@B.test>", "mail from:<A@B.test>", true},
      {"MAIL FROM:<>", "mail from:<>", false},
      // No path at all: the recipient's own address stands in, and nobody
      // can be told.
      {"MAIL FROM:", "mail from:<X@perm.test>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.senderLine);
    jobs.clear();
    server.submitted.clear();
    // The refused message leaves the spool whether or not anybody can be told of it.
    EXPECT_TRUE(Pass(Header(2, c.senderLine, {"RCPT TO:<X@perm.test>"})).finished);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].senderCommand, c.mailFrom);
    EXPECT_EQ(server.submitted.size(), c.report ? 1u : 0u);
  }
  EXPECT_TRUE(LoggedLine("no failure report: the message has no sender to report to"));
}

// Giving a message up by hand: the queue holds "m" as the console's command
// leaves it, and the pass runs with no delivery at all.
class GiveUpTest : public RelayPassTest {
 protected:
  // The base comes first, as it makes the folder and the settings. The queue is shared by the
  // whole process, so entries left by another test must go before this one adds its own.
  void SetUp() override {
    RelayPassTest::SetUp();
    QueueClear();
  }
  void TearDown() override { QueueClear(); }

  // An empty header text means that no header file is written. The data file is there in either
  // case.
  void GiveUp(const std::string& header) {
    if (!header.empty()) Put("mail/m.mhd", header);
    Put("mail/m.in", kData);
    QueueAdd({"m", 4, false});
    RelayItem held;
    // The entry must be idle when it is held. The hold fills `held`, and GiveUpHeldMessage works
    // on that copy, so the order of these calls cannot change.
    ASSERT_EQ(QueueHoldForGiveUp("m", held), RelayGiveUp::Started);
    GiveUpHeldMessage(server, held, settings);
  }
  void ExpectSpoolEmpty() {
    // The removal runs in the background, so the files may be looked at only after this wait.
    platform::WaitForBackgroundRemovals();
    for (const char* file : {"mail/m.mhd", "mail/m.in", "mail/m.tmp", "mail/.m.mhd.remove"}) {
      EXPECT_FALSE(fs::exists(file)) << file;
    }
    EXPECT_TRUE(QueueSnapshot().empty());
  }
};

TEST_F(GiveUpTest, EveryRecipientIsReportedToTheSenderAndTheMessageLeaves) {
  GiveUp(Header(4, "MAIL FROM:<Alice@example.org>", {"RCPT TO:<Bob@Far.Test>", "RCPT TO:<carl@near.test>"}));
  ExpectSpoolEmpty();
  ASSERT_EQ(server.submitted.size(), 1u);
  // Both recipients are reported in one message, not one for each.
  const auto& report = server.submitted[0];
  EXPECT_EQ(report.sender, "<>");
  EXPECT_EQ(report.recipient, "<Alice@example.org>");
  for (const char* text : {"<Bob@far.test>\n    deleted from the queue by the administrator\n",
                           "<carl@near.test>\n    deleted from the queue by the administrator\n",
                           "Final-Recipient: rfc822; Bob@far.test\nAction: failed\nStatus: 5.0.0\n",
                           "Final-Recipient: rfc822; carl@near.test\nAction: failed\nStatus: 5.0.0\n",
                           "Subject: hello\nFrom: alice@example.org\n"}) {
    EXPECT_NE(report.message.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(report.message.find("Remote-MTA"), std::string::npos);  // no host was ever asked
  EXPECT_TRUE(LoggedLine("<Bob@far.test> given up (deleted from the queue by the administrator)"));
  EXPECT_TRUE(LoggedLine("<carl@near.test> given up (deleted from the queue by the administrator)"));
  EXPECT_TRUE(LoggedLine("failure report sent to <Alice@example.org>"));
}

TEST_F(GiveUpTest, NullSenderGetsNoReport) {
  GiveUp(Header(4, "MAIL FROM:<>", {"RCPT TO:<bob@far.test>"}));
  ExpectSpoolEmpty();
  EXPECT_TRUE(server.submitted.empty());
  EXPECT_TRUE(LoggedLine("no failure report: the message has no sender to report to"));
}

TEST_F(GiveUpTest, EnvelopeAlreadyGoneJustLeavesTheQueue) {
  // Without a header there is neither a sender nor a recipient to name. The data file must go all
  // the same, or it would stay in the spool with no entry pointing to it.
  GiveUp("");
  ExpectSpoolEmpty();
  EXPECT_TRUE(server.submitted.empty());
  EXPECT_TRUE(LoggedLine("mail header file gone; removed from the queue"));
}

TEST_F(GiveUpTest, PassThatCannotRunFreesTheEntryUnchanged) {
  const std::string header = Header(4, "MAIL FROM:<alice@example.org>", {"RCPT TO:<bob@far.test>"});
  // The fault hits the first file the pass has to create, so the pass stops before it has changed
  // anything.
  platform::SetFileFaultHook([](const char* op, const std::string& path) {
    return std::string(op) == "create" && path.ends_with("mail/m.tmp");
  });
  GiveUp(header);
  platform::SetFileFaultHook(nullptr);
  EXPECT_EQ(Slurp("mail/m.mhd"), header);
  EXPECT_EQ(Slurp("mail/m.in"), kData);
  EXPECT_TRUE(server.submitted.empty());
  auto snap = QueueSnapshot();
  ASSERT_EQ(snap.size(), 1u);
  // A try given up by hand is not counted when it cannot run: the count stays at 4 and the entry
  // is free, so the command can be given again.
  EXPECT_EQ(snap[0].tries, 4);
  EXPECT_FALSE(snap[0].busy);
  EXPECT_TRUE(LoggedLine("cannot create the scratch file; kept for the next pass"));
}

// A message whose 1000 passes are spent, its last pass stopped before any
// recipient by its files: the worker hands it to GiveUpSpentMessage.
class SpentTest : public GiveUpTest {
 protected:
  // `envelope`: the mail header file's text; "" for none; kFolder for a
  // folder in its place, which no pass can read.
  void GiveUpSpent(const std::string& envelope) {
    // A folder can be neither opened as a file nor read, which gives a lasting read error without
    // the fault hook.
    if (envelope == kFolder) {
      fs::create_directory("mail/m.mhd");
    } else if (!envelope.empty()) {
      Put("mail/m.mhd", envelope);
    }
    Put("mail/m.in", kData);
    // A third file that belongs to the message. It has to leave the spool with the other two, by
    // removal or by the move to the failed folder.
    Put("mail/m.dks", "DKIM-Signature: v=1\r\n");
    // A count of 1001 means that 1000 passes are spent.
    QueueAdd({"m", 1001, false});
    RelayItem held;
    // Takes the entry as a worker does, which marks it busy. GiveUpSpentMessage then has to take
    // it out of the queue or free it.
    ASSERT_TRUE(QueuePickNext(held));
    GiveUpSpentMessage(server, held, settings);
  }
  // Cannot be mistaken for a real header, as that begins with the try count.
  static constexpr char kFolder[] = "<folder>";
};

TEST_F(SpentTest, SenderIsToldWhenTheEnvelopeReadsNow) {
  GiveUpSpent(Header(1001, "MAIL FROM:<alice@example.org>", {"RCPT TO:<bob@far.test>"}));
  ExpectSpoolEmpty();
  EXPECT_FALSE(fs::exists("mail/m.dks"));
  // The envelope can be read now, so the sender is told and nothing needs keeping. The failed
  // folder is not even made.
  EXPECT_FALSE(fs::exists("mail/failed"));
  ASSERT_EQ(server.submitted.size(), 1u);
  const auto& report = server.submitted[0];
  EXPECT_EQ(report.recipient, "<alice@example.org>");
  for (const char* text : {"<bob@far.test>\n    could not be delivered in time; last attempt: the message could "
                           "not be handled in the spool\n",
                           "Final-Recipient: rfc822; bob@far.test\nAction: failed\nStatus: 4.3.0\n"}) {
    EXPECT_NE(report.message.find(text), std::string::npos) << text << "\n" << report.message;
  }
  EXPECT_TRUE(
      LoggedLine("<bob@far.test> given up, no success in 1000 passes (the message could not be handled in the spool)"));
}

TEST_F(SpentTest, FilesNobodyCanBeToldOfGoToTheFailedFolder) {
  struct Case {
    const char* label;
    std::string envelope;
  };
  const Case cases[] = {{"envelope unreadable", kFolder}, {"envelope gone", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Cleared so that the files found below come from this case. The second case also relies on
    // the first having moved its folder away, as it needs a spool with no envelope.
    fs::remove_all("mail/failed");
    server.logged.clear();
    GiveUpSpent(c.envelope);
    EXPECT_TRUE(QueueSnapshot().empty());
    EXPECT_TRUE(server.submitted.empty());
    EXPECT_TRUE(LoggedLine("given up, no success in 1000 passes and no report possible; its files moved to "
                           "mail\\failed\\"));
    EXPECT_EQ(Slurp("mail/failed/m.in"), kData);
    EXPECT_TRUE(fs::exists("mail/failed/m.dks"));
    // Whatever stood in the envelope's place is moved as it is, even a folder. Where nothing stood
    // there, nothing appears.
    EXPECT_EQ(fs::exists("mail/failed/m.mhd"), !c.envelope.empty());
    for (const char* file : {"mail/m.mhd", "mail/m.in", "mail/m.dks"}) EXPECT_FALSE(fs::exists(file)) << file;
  }
}

// The worker's way there: a pass that cannot open the envelope, then the
// end of the pass in the queue.
TEST_F(SpentTest, AWorkersPassThatCannotReadTheEnvelopeEndsInTheFailedFolder) {
  // Runs one whole turn of a worker with the given count: queue the message, take it, run the pass
  // and settle its outcome. The queue is cleared first, so the second turn does not meet the entry
  // that the first one kept.
  const auto settle = [this](std::int32_t tries) {
    QueueClear();
    fs::remove_all("mail/failed");
    Put("mail/m.in", kData);
    QueueAdd({"m", tries, false});
    RelayItem held;
    ASSERT_TRUE(QueuePickNext(held));
    // The pass must stop at the envelope. A call to the delivery would abort the whole test
    // program, so it cannot go unnoticed.
    const DeliverFunction never = [](const DeliveryJob&) -> DeliveryResult { std::abort(); };
    SettlePass(server, held, RunRelayPass(server, held, never, settings), settings, std::chrono::steady_clock::now());
  };
  // Made once for both turns: the first must leave it in place for the second to fail on.
  fs::create_directory("mail/m.mhd");
  settle(1000);  // one pass left: counted and kept
  ASSERT_EQ(QueueSnapshot().size(), 1u);
  EXPECT_EQ(QueueSnapshot()[0].tries, 1001);
  EXPECT_FALSE(fs::exists("mail/failed"));
  // The count of 1001 has no pass left, so settling moves the files away instead of queueing the
  // message again.
  settle(1001);
  EXPECT_TRUE(QueueSnapshot().empty());
  EXPECT_EQ(Slurp("mail/failed/m.in"), kData);
  EXPECT_TRUE(fs::is_directory("mail/failed/m.mhd"));
  EXPECT_TRUE(LoggedLine("cannot open the mail header file; kept for the next pass"));
}

TEST_F(SpentTest, AMoveThatFailsKeepsTheEnvelopeAndTheEntry) {
  // Fails just the move of the third file, matched by its target name, so the move of the data
  // before it succeeds.
  platform::SetFileFaultHook([](const char* op, const std::string& path) {
    return std::string(op) == "rename" && path.ends_with("failed/m.dks");
  });
  GiveUpSpent(kFolder);
  platform::SetFileFaultHook(nullptr);
  // The data went first; what could not be moved stays with the envelope,
  // and the entry with them, to be tried again.
  EXPECT_EQ(Slurp("mail/failed/m.in"), kData);
  // The envelope is moved last. As long as it is in the spool the message still exists there, so a
  // move broken off half way can be taken up again.
  EXPECT_TRUE(fs::is_directory("mail/m.mhd"));
  EXPECT_TRUE(fs::exists("mail/m.dks"));
  auto snap = QueueSnapshot();
  ASSERT_EQ(snap.size(), 1u);
  // The count rises from 1001 to 1002 and the entry is free again, so a later turn comes back to
  // it and still finds its passes spent.
  EXPECT_EQ(snap[0].tries, 1002);
  EXPECT_FALSE(snap[0].busy);
  EXPECT_TRUE(LoggedLine("given up, no success in 1000 passes and no report possible; its files could not be moved "
                         "to mail\\failed\\; tried again later"));
}

TEST(SenderPath, TakesThePathOfTheSenderLine) {
  // The result keeps its angle brackets and drops what follows them. That makes "<>", a sender
  // given as empty, different from "", where no complete pair of brackets was found: "MAIL
  // FROM:<a@b" has no closing one and gives "".
  const std::pair<const char*, const char*> cases[] = {
      {"MAIL FROM:<a@b>", "<a@b>"}, {"MAIL FROM:<a@b> SIZE=10", "<a@b>"},
      {"MAIL FROM:<>", "<>"},       {"MAIL FROM:a@b", ""},
      {"MAIL FROM:<a@b", ""},       {"", ""},
  };
  for (const auto& [line, path] : cases) EXPECT_EQ(SenderPath(line), path) << line;
}

}  // namespace
