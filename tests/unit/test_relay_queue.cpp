// The relay queue (choice of the next entry, removal, failed passes and
// giving up, use from many threads) and the startup scan of the spool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/relay_commands.h"
#include "relay/relay_queue.h"
#include "fake_server.h"
#include "file_helpers.h"
#include "loop_helpers.h"

using testing_support::Put;
using testing_support::ScopedTempDir;

namespace {

namespace fs = std::filesystem;

std::vector<std::string> PickAll() {
  std::vector<std::string> order;
  RelayItem out;
  while (QueuePickNext(out)) order.push_back(out.name);
  return order;
}

class RelayQueue : public ::testing::Test {
 protected:
  void SetUp() override { QueueClear(); }
  void TearDown() override { QueueClear(); }
};

TEST_F(RelayQueue, EmptyQueueRefusesEveryOperation) {
  RelayItem out{"keep", 7, false};
  EXPECT_FALSE(QueuePickNext(out));
  EXPECT_EQ(out.name, "keep");
  EXPECT_FALSE(QueueRemove("a"));
  EXPECT_FALSE(QueueBumpTries(RelayItem{"a", 1, true}));
  EXPECT_TRUE(QueueSnapshot().empty());
}

TEST_F(RelayQueue, PicksTheEarliestArrivedAmongTheDueEntries) {
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  struct Case {
    const char* label;
    std::vector<RelayItem> items;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      // The pass count does not matter: a message retried often has waited longest.
      {"arrival order", {{"P", 3}, {"Q", 2}, {"R", 2}}, {"P", "Q", "R"}},
      {"counts mixed", {{"a", 1}, {"b", 5}, {"c", 1}, {"d", 2}}, {"a", "b", "c", "d"}},
      {"counts below 1 never go out", {{"z", 0}, {"a", 4}, {"m", -1}, {"b", 4}}, {"a", "b"}},
      {"nothing eligible", {{"z", 0}, {"m", -1}}, {}},
      {"held entries passed over", {{"held", 1, true}, {"free", 9}}, {"free"}},
      {"backed off entries passed over", {{"waits", 3, false, later}, {"due", 2}}, {"due"}},
  };
  for (const Case& c : cases) {
    QueueClear();
    for (std::size_t i = 0; i < c.items.size(); ++i) EXPECT_EQ(QueueAdd(c.items[i]), static_cast<int>(i));
    EXPECT_EQ(PickAll(), c.order) << c.label;
  }
}

TEST_F(RelayQueue, PickMarksTheEntryBusyAndCopiesItOut) {
  QueueAdd({"a", 2, false});
  QueueAdd({"b", 2, false});
  RelayItem out;
  ASSERT_TRUE(QueuePickNext(out));
  EXPECT_EQ(out.name, "a");
  EXPECT_EQ(out.tries, 2);
  EXPECT_TRUE(out.busy);
  ASSERT_TRUE(QueuePickNext(out));
  EXPECT_EQ(out.name, "b");
  // All busy: nothing is handed out and nothing changes.
  RelayItem untouched{"x", 5, false};
  EXPECT_FALSE(QueuePickNext(untouched));
  EXPECT_EQ(untouched.name, "x");
  auto snap = QueueSnapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_TRUE(snap[0].busy && snap[1].busy);
  EXPECT_EQ(snap[0].tries, 2);
  EXPECT_EQ(snap[1].tries, 2);
}

TEST_F(RelayQueue, RemoveTakesTheLastEntryOfThatExactName) {
  QueueAdd({"n", 1, false});
  QueueAdd({"m", 2, false});
  QueueAdd({"n", 3, false});
  EXPECT_FALSE(QueueRemove("N"));
  EXPECT_FALSE(QueueRemove("n "));
  ASSERT_TRUE(QueueRemove("n"));
  auto snap = QueueSnapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].name, "n");
  EXPECT_EQ(snap[0].tries, 1);
  EXPECT_EQ(snap[1].name, "m");
  ASSERT_TRUE(QueueRemove("n"));
  ASSERT_EQ(QueueSnapshot().size(), 1u);
  EXPECT_FALSE(QueueRemove("n"));
}

TEST_F(RelayQueue, BumpCountsFromTheGivenItemAndFreesTheLastOfThatName) {
  QueueAdd({"n", 4, false});
  QueueAdd({"n", 4, false});
  RelayItem out;
  ASSERT_TRUE(QueuePickNext(out));  // the first "n"
  ASSERT_TRUE(QueuePickNext(out));  // the second
  EXPECT_FALSE(QueueBumpTries(RelayItem{"N", 4, true}));

  // The new count comes from the worker's copy, not from the stored entry.
  ASSERT_TRUE(QueueBumpTries(RelayItem{"n", 7, true}));
  auto snap = QueueSnapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].tries, 4);
  EXPECT_TRUE(snap[0].busy);
  EXPECT_EQ(snap[1].tries, 8);
  EXPECT_FALSE(snap[1].busy);

  ASSERT_TRUE(QueuePickNext(out));
  EXPECT_EQ(out.tries, 8);
}

// A message that only waited for a free connection goes back with its
// count and its place, and is not handed out again before its time, so
// the workers take the mail behind it meanwhile; room at its exchanger
// makes it due at once, ahead of later mail.
TEST_F(RelayQueue, RetryLaterKeepsCountAndPlaceAndWaitsForItsTimeOrItsExchanger) {
  QueueAdd({"first", 3, false});
  QueueAdd({"second", 2, false});
  RelayItem out;
  ASSERT_TRUE(QueuePickNext(out));
  ASSERT_EQ(out.name, "first");
  const auto now = std::chrono::steady_clock::now();
  out.retryAt = now + std::chrono::seconds(1);
  EXPECT_FALSE(QueueRetryLater(RelayItem{"gone", 3, true}, {"192.0.2.1:25"}, now));
  ASSERT_TRUE(QueueRetryLater(out, {"192.0.2.1:25"}, now));
  auto snap = QueueSnapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].name, "first");
  EXPECT_EQ(snap[0].tries, 3);
  EXPECT_FALSE(snap[0].busy);

  ASSERT_TRUE(QueuePickNext(out, now));
  EXPECT_EQ(out.name, "second");
  EXPECT_FALSE(QueuePickNext(out, now + std::chrono::milliseconds(999)));
  ASSERT_TRUE(QueuePickNext(out, now + std::chrono::seconds(1)));
  EXPECT_EQ(out.name, "first");

  QueueAdd({"third", 2, false});
  out.retryAt = now + std::chrono::seconds(1);
  ASSERT_TRUE(QueueRetryLater(out, {"192.0.2.1:25"}, now));
  QueueWakeWaitingFor("192.0.2.2:25");
  EXPECT_TRUE(QueuePickNext(out, now) && out.name == "third") << "another exchanger's room wakes nothing";
  QueueWakeWaitingFor("192.0.2.1:25");
  ASSERT_TRUE(QueuePickNext(out, now));
  EXPECT_EQ(out.name, "first");

  // Room that came while the pass was finding the exchanger full.
  const auto taken = std::chrono::steady_clock::now();
  QueueWakeWaitingFor("192.0.2.1:25");
  out.retryAt = taken + std::chrono::seconds(1);
  ASSERT_TRUE(QueueRetryLater(out, {"192.0.2.1:25"}, taken));
  ASSERT_TRUE(QueuePickNext(out, taken));
  EXPECT_EQ(out.name, "first");
}

// Room for one message wakes one: the waiting entry that arrived first.
TEST_F(RelayQueue, RoomAtAnExchangerWakesTheFirstArrivedOfThoseWaitingForIt) {
  for (const char* name : {"a", "b", "c"}) QueueAdd({name, 2, false});
  const auto now = std::chrono::steady_clock::now();
  RelayItem out;
  std::vector<RelayItem> taken;
  while (QueuePickNext(out, now)) taken.push_back(out);
  ASSERT_EQ(taken.size(), 3u);
  // Handed back out of order, as passes end.
  for (std::size_t i : {2u, 0u, 1u}) {
    taken[i].retryAt = now + std::chrono::seconds(5);
    ASSERT_TRUE(QueueRetryLater(taken[i], {"192.0.2.1:25"}, now));
  }
  QueueWakeWaitingFor("192.0.2.1:25");
  ASSERT_TRUE(QueuePickNext(out, now));
  EXPECT_EQ(out.name, "a");
  EXPECT_FALSE(QueuePickNext(out, now));
  QueueWakeWaitingFor("192.0.2.1:25");
  ASSERT_TRUE(QueuePickNext(out, now));
  EXPECT_EQ(out.name, "b");
}

// Giving a message up is the worker's (it reports or keeps the files); the
// queue itself never drops one, however high its count.
TEST_F(RelayQueue, BumpNeverDropsAMessageWhateverItsCount) {
  ScopedTempDir dir;
  fs::create_directory("mail");
  for (const char* name : {"mail/keep.mhd", "mail/keep.in", "mail/spent.mhd", "mail/spent.in"}) Put(name, "x");
  constexpr std::int32_t kLargest = std::numeric_limits<std::int32_t>::max();
  QueueAdd({"keep", 1000, false});
  QueueAdd({"spent", 1001, false});
  QueueAdd({"largest", kLargest, false});

  ASSERT_TRUE(QueueBumpTries(RelayItem{"keep", 1000, true}));
  ASSERT_TRUE(QueueBumpTries(RelayItem{"spent", 1001, true}));
  ASSERT_TRUE(QueueBumpTries(RelayItem{"largest", kLargest, true}));

  auto snap = QueueSnapshot();
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].tries, 1001);
  EXPECT_EQ(snap[1].tries, 1002);
  EXPECT_EQ(snap[2].tries, kLargest);  // stays, never wraps round to a count below 1
  for (const RelayItem& item : snap) EXPECT_FALSE(item.busy) << item.name;
  for (const char* name : {"mail/keep.mhd", "mail/keep.in", "mail/spent.mhd", "mail/spent.in"}) {
    EXPECT_TRUE(fs::exists(name)) << name;
  }
}

TEST_F(RelayQueue, ThreadsNeverHoldTheSameEntryTogether) {
  constexpr int kItems = 300;
  constexpr int kThreads = 8;
  constexpr int kPasses = 4;  // bumped until the count reaches this, then removed
  for (int i = 0; i < kItems; ++i) QueueAdd({std::to_string(i), 1, false});
  // One extra adder shows appends interleave with the workers safely.
  std::vector<std::atomic<bool>> held(kItems + 50);
  std::vector<std::atomic<int>> passes(kItems + 50);
  std::atomic<int> doubleHeld{0}, wrongCount{0}, removed{0};
  std::atomic<bool> addsDone{false};

  auto worker = [&] {
    for (;;) {
      RelayItem item;
      if (!QueuePickNext(item)) {
        if (addsDone && QueueSnapshot().empty()) return;
        std::this_thread::yield();
        continue;
      }
      int id = std::stoi(item.name);
      if (held[id].exchange(true)) ++doubleHeld;
      if (item.tries != passes[id] + 1) ++wrongCount;
      passes[id]++;
      // Released before the queue frees it: the entry is still busy there.
      held[id] = false;
      if (item.tries >= kPasses) {
        if (QueueRemove(item.name)) ++removed;
      } else if (!QueueBumpTries(item)) {
        ++wrongCount;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker);
  for (int i = kItems; i < kItems + 50; ++i) QueueAdd({std::to_string(i), 1, false});
  addsDone = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(doubleHeld.load(), 0);
  EXPECT_EQ(wrongCount.load(), 0);
  EXPECT_EQ(removed.load(), kItems + 50);
  EXPECT_TRUE(QueueSnapshot().empty());
  for (auto& p : passes) EXPECT_EQ(p.load(), kPasses);
}

// QueueWaitNext on a thread of its own, as a relay worker calls it.
class Waiter {
 public:
  struct Woken {
    std::optional<RelayItem> item;  // nothing when the wait ended without one
    std::chrono::steady_clock::time_point at;
  };

  // Whether the waiter is still asleep a short while after it started: it
  // must be, while nothing is due, and then the wake-up below is the
  // queue's doing.
  bool Asleep() { return woken_.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout; }

  // What the waiter woke with. One that sleeps on far longer than any wait
  // here is woken by stopping the queue, so the test fails instead of hanging.
  Woken Get() {
    if (woken_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the waiter was never woken";
      QueueStop();
    }
    return woken_.get();
  }

 private:
  std::future<Woken> woken_ = std::async(std::launch::async, [] {
    RelayItem item;
    const bool took = QueueWaitNext(item);
    return Woken{took ? std::optional<RelayItem>(item) : std::nullopt, std::chrono::steady_clock::now()};
  });
};

TEST_F(RelayQueue, WaitingWorkerTakesANewEntryAtOnceAndABackedOffOneWhenDue) {
  Waiter idle;
  ASSERT_TRUE(idle.Asleep());
  QueueAdd({"new", 2, false});
  Waiter::Woken woken = idle.Get();
  ASSERT_TRUE(woken.item);
  EXPECT_EQ(woken.item->name, "new");
  EXPECT_TRUE(woken.item->busy);

  // Nothing else wakes it: the retry time itself does, and never early.
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  QueueAdd({"later", 3, false, due});
  Waiter backedOff;
  woken = backedOff.Get();
  ASSERT_TRUE(woken.item);
  EXPECT_EQ(woken.item->name, "later");
  EXPECT_GE(woken.at, due);
}

TEST_F(RelayQueue, ARetryTimeIsNotLostWhenTheWaiterThatLearntItTakesOtherWork) {
  Waiter first, second;
  ASSERT_TRUE(first.Asleep());
  ASSERT_TRUE(second.Asleep());
  // Whichever waiter sees the backed-off entry first may then take the due
  // one and keep it; the other must still wake for the retry.
  QueueAdd({"retry", 3, false, std::chrono::steady_clock::now() + std::chrono::milliseconds(300)});
  QueueAdd({"due", 2, false});
  std::vector<std::string> taken;
  for (Waiter* waiter : {&first, &second}) {
    Waiter::Woken woken = waiter->Get();
    ASSERT_TRUE(woken.item);
    taken.push_back(woken.item->name);
  }
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<std::string>{"due", "retry"}));
}

TEST_F(RelayQueue, StopWakesEveryWaiterAndEndsEveryLaterWait) {
  std::vector<Waiter> waiters(3);
  for (Waiter& waiter : waiters) ASSERT_TRUE(waiter.Asleep());
  QueueStop();
  for (Waiter& waiter : waiters) EXPECT_FALSE(waiter.Get().item);
  // A due entry starts no pass once the server stops.
  QueueAdd({"due", 2, false});
  RelayItem out;
  EXPECT_FALSE(QueueWaitNext(out));
  ASSERT_EQ(QueueSnapshot().size(), 1u);
  EXPECT_FALSE(QueueSnapshot()[0].busy);
}

TEST_F(RelayQueue, FlushMakesBackedOffEntriesDueAtOnce) {
  const auto now = std::chrono::steady_clock::now();
  QueueAdd({"soon", 3, false, now + std::chrono::seconds(10)});
  QueueAdd({"later", 2, false, now + std::chrono::hours(1)});
  QueueAdd({"never", 0, false, now + std::chrono::hours(1)});
  QueueAdd({"held", 4, true, now + std::chrono::hours(1)});
  EXPECT_TRUE(PickAll().empty());

  EXPECT_EQ(QueueFlush(), 4);
  // Due now, but a held entry stays held and a count below 1 stays out.
  EXPECT_EQ(PickAll(), (std::vector<std::string>{"soon", "later"}));
  auto snap = QueueSnapshot();
  ASSERT_EQ(snap.size(), 4u);
  EXPECT_EQ(snap[0].tries, 3);  // the counts are left alone
  EXPECT_EQ(snap[1].tries, 2);
}

TEST_F(RelayQueue, HoldForGiveUpTakesOnlyAFreeEntryAndHidesItFromWorkers) {
  QueueAdd({"picked", 2, false});
  QueueAdd({"free", 5, false});
  RelayItem out;
  ASSERT_TRUE(QueuePickNext(out));
  ASSERT_EQ(out.name, "picked");

  RelayItem held{"untouched", 9, false};
  EXPECT_EQ(QueueHoldForGiveUp("absent", held), RelayGiveUp::NotQueued);
  EXPECT_EQ(QueueHoldForGiveUp("FREE", held), RelayGiveUp::NotQueued);  // exact names, as QueueRemove
  EXPECT_EQ(QueueHoldForGiveUp("picked", held), RelayGiveUp::InDelivery);
  EXPECT_EQ(held.name, "untouched");

  ASSERT_EQ(QueueHoldForGiveUp("free", held), RelayGiveUp::Started);
  EXPECT_EQ(held.name, "free");
  EXPECT_EQ(held.tries, 5);
  EXPECT_TRUE(held.busy);
  EXPECT_FALSE(QueuePickNext(out));
  // A second command for the same message finds it held.
  EXPECT_EQ(QueueHoldForGiveUp("free", held), RelayGiveUp::InDelivery);

  // Released unchanged, it goes back to the workers.
  ASSERT_TRUE(QueueRelease("free"));
  EXPECT_FALSE(QueueRelease("absent"));
  ASSERT_TRUE(QueuePickNext(out));
  EXPECT_EQ(out.name, "free");
  EXPECT_EQ(out.tries, 5);
}

TEST_F(RelayQueue, ViewListsEntriesWithWallClockRetryAndRemainingRecipients) {
  ScopedTempDir dir;
  fs::create_directory("mail");
  // Lines 1-3 are no recipients; an unreadable line and a last line without
  // its line end are not taken by the pass either.
  Put("mail/a.mhd",
      "3\r\r\n20261218120000\r\r\nMAIL FROM:<s@x.test>\r\r\nRCPT TO:<Bob@Far.Test>\r\r\n"
      "RCPT TO:nobody\r\r\nrcpt to:<c@d.test> NOTIFY=NEVER\r\r\nRCPT TO:<cut@off.test>");
  const auto steadyNow = std::chrono::steady_clock::now();
  const std::time_t wallNow = 1'800'000'000;
  QueueAdd({"a", 3, false, steadyNow + std::chrono::milliseconds(90'500)});
  QueueAdd({"gone", 2, true, steadyNow - std::chrono::seconds(5)});
  QueueAdd({"b", 7, false});

  std::vector<RelayQueueView> views = RelayQueueViews(steadyNow, wallNow);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].name, "a");
  EXPECT_EQ(views[0].tries, 3);
  EXPECT_FALSE(views[0].busy);
  EXPECT_EQ(views[0].nextTry, wallNow + 91);
  EXPECT_EQ(views[0].recipients, (std::vector<std::string>{"<Bob@far.test>", "<c@d.test>"}));
  // Due now (past or never backed off) reads as 0; no header, no recipients.
  EXPECT_EQ(views[1].name, "gone");
  EXPECT_TRUE(views[1].busy);
  EXPECT_EQ(views[1].nextTry, 0);
  EXPECT_TRUE(views[1].recipients.empty());
  EXPECT_EQ(views[2].name, "b");
  EXPECT_EQ(views[2].nextTry, 0);
}

// The scan runs in a fresh folder with a main window object and a log capture.
class ScanSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QueueClear();
    fs::create_directory("mail");
  }
  void TearDown() override { QueueClear(); }
  bool Logged(const std::string& text) const { return dlg.Logged(text); }

  ScopedTempDir dir;
  testing_support::FakeServer dlg;
  std::vector<std::string>& logged = dlg.logged;
};

const std::string kCompleteData = "Subject: t\r\r\n\r\r\nbody\r\r\n.\r\r\n";

TEST_F(ScanSpoolTest, QueuesHeadersByTheCountInTheirFirstLine) {
  struct Case {
    std::string header;
    std::int32_t count;
  };
  const Case cases[] = {
      {"5\r\r\nrest of the header\r\r\n", 5},
      {"2\r\r\n", 2},
      {"  +12abc\r\r\n", 12},
      {"0\r\r\n", 0},
      {"-1\r\r\n", -1},
      {"99999999999\r\r\n", std::numeric_limits<std::int32_t>::max()},
  };
  for (const Case& c : cases) {
    QueueClear();
    logged.clear();
    Put("mail/a.mhd", c.header);
    Put("mail/a.in", "partial");  // queued entries are never checked for data
    ScanSpool(dlg);
    auto snap = QueueSnapshot();
    ASSERT_EQ(snap.size(), 1u) << c.header;
    EXPECT_EQ(snap[0].name, "a");
    EXPECT_EQ(snap[0].tries, c.count) << c.header;
    EXPECT_FALSE(snap[0].busy);
    EXPECT_TRUE(logged.empty()) << c.header;
    EXPECT_TRUE(fs::exists("mail/a.in"));
    // Counts below 1 stay queued but never go out.
    RelayItem out;
    EXPECT_EQ(QueuePickNext(out), c.count >= 1) << c.header;
  }
}

TEST_F(ScanSpoolTest, SkipsDotNamesAndQueuesInNameOrder) {
  Put("mail/c.mhd", "3\r\r\n");
  Put("mail/.x.mhd", "5\r\r\n");
  Put("mail/b.MHD", "4\r\r\n");
  Put("mail/a.in", kCompleteData);
  Put("mail/notes.txt", "2\r\r\n");
  fs::create_directory("mail/d.mhd");
  fs::create_directory("mail/u1");
  Put("mail/u1/e.mhd", "2\r\r\n");
  ScanSpool(dlg);
  auto snap = QueueSnapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].name, "b");
  EXPECT_EQ(snap[0].tries, 4);
  EXPECT_EQ(snap[1].name, "c");
  EXPECT_EQ(snap[1].tries, 3);
  EXPECT_TRUE(fs::exists("mail/.x.mhd"));
  EXPECT_TRUE(logged.empty());
}

TEST_F(ScanSpoolTest, QueuesInOrderOfReceptionSoTheLongestWaitingGoFirst) {
  Put("mail/a.mhd", "3\r\r\n20261218120500\r\r\nMAIL FROM:<s@x.test>\r\r\n");
  Put("mail/b.mhd", "5\r\r\n20261218120000\r\r\nMAIL FROM:<s@x.test>\r\r\n");
  Put("mail/c.mhd", "2\r\r\n20261218120000\r\r\nMAIL FROM:<s@x.test>\r\r\n");
  Put("mail/d.mhd", "4\r\r\n20261217235959\r\r\nMAIL FROM:<s@x.test>\r\r\n");
  ScanSpool(dlg);
  // Received in the same second: the listing's order, which is the names'.
  EXPECT_EQ(PickAll(), (std::vector<std::string>{"d", "b", "c", "a"}));
}

TEST_F(ScanSpoolTest, MissingSpoolFolderAddsNothing) {
  fs::remove("mail");
  ScanSpool(dlg);
  EXPECT_TRUE(QueueSnapshot().empty());
  EXPECT_TRUE(logged.empty());
}

TEST_F(ScanSpoolTest, CountOneWithIncompleteDataRemovesTheMessage) {
  // Each header reads as count 1: reception wrote it, routing never ran.
  const std::string headers[] = {"1\r\r\n", "abc\r\r\n", "", "\r\r\n", "5"};
  const std::string datas[] = {
      "Subject: t\r\r\n\r\r\nbody\r\r\n",  // the end-of-data line never came
      "body\r\r\n.",                       // cut inside it
      "body\r\n.\r\n",                     // not as text mode stores it
      ".\r\r\n",
      "",
  };
  for (const std::string& header : headers) {
    for (int variant = 0; variant <= 5; ++variant) {
      logged.clear();
      Put("mail/Old.mhd", header);
      if (variant < 5) Put("mail/old.in", datas[variant]);  // case differs: still the same message
      ScanSpool(dlg);
      SCOPED_TRACE("header '" + header + "' data variant " + std::to_string(variant));
      EXPECT_TRUE(QueueSnapshot().empty());
      EXPECT_FALSE(fs::exists("mail/Old.mhd"));
      EXPECT_FALSE(fs::exists("mail/old.in"));
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0], "Removing unfinished message from the spool: Old");
    }
  }
}

TEST_F(ScanSpoolTest, CountOneWithCompleteDataIsRouted) {
  fs::create_directory("mail/u1");
  Put("mail/m1.mhd", "1\r\r\n");
  Put("mail/m1.in", kCompleteData);
  Put("mail/m2.mhd", "no count\r\r\n");
  Put("mail/m2.in", "\r\r\n.\r\r\n");
  ScanSpool(dlg);
  EXPECT_TRUE(Logged("Routing message left by an earlier run: m1"));
  EXPECT_TRUE(Logged("Routing message left by an earlier run: m2"));
  EXPECT_EQ(dlg.routed, (std::vector<std::string>{"m1", "m2"}));
  for (const auto& l : logged) EXPECT_EQ(l.find("Removing unfinished"), std::string::npos) << l;
}

}  // namespace

namespace {

TEST_F(ScanSpoolTest, RecoveryRemovesOnlyFilesNoRestartCanUse) {
  Put("mail/q.mhd", "3\r\r\n");        // queued for the relay
  Put("mail/Q.in", "data\r\r\n");      // its data (names ignore case)
  Put("mail/gone.in", kCompleteData);  // routed, envelope removed, then the crash
  Put("mail/r.mhd", "1\r\r\n");        // routing cut short: its scratch envelope too
  Put("mail/r.in", kCompleteData);
  Put("mail/r.tmp", "2\r\r\n20261218000000\r\r\n");
  Put("mail/.partial.in", "x");  // a temporary name, not a message
  ScanSpool(dlg);
  RemoveOrphanDataFiles(dlg);
  EXPECT_TRUE(fs::exists("mail/q.mhd"));
  EXPECT_TRUE(fs::exists("mail/Q.in"));
  EXPECT_TRUE(fs::exists("mail/r.mhd"));
  EXPECT_TRUE(fs::exists("mail/r.in"));
  EXPECT_FALSE(fs::exists("mail/r.tmp"));
  EXPECT_FALSE(fs::exists("mail/gone.in"));
  EXPECT_TRUE(fs::exists("mail/.partial.in"));
  EXPECT_TRUE(Logged("Removing data file left without its envelope: gone"));
  EXPECT_EQ(dlg.routed, (std::vector<std::string>{"r"}));
}

}  // namespace
