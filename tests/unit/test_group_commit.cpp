// The commit stage: every request is answered on the window thread by a
// round that started after it was handed in; a failed flush fails the whole
// round, a fault on one request's file only that request. Files placed as
// second names share the data and never leave a temporary name behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/group_commit.h"
#include "platform/paths.h"
#include "file_helpers.h"
#include "loop_helpers.h"

using namespace testing_support;

namespace {

// A round that waits at a gate, so a test can hand requests in while one
// round is running.
class GatedRound {
 public:
  bool Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++started_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return opened_ >= started_; });
    return result_;
  }
  void WaitStarted(int rounds) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return started_ >= rounds; });
  }
  void Open(bool result = true) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++opened_;
    result_ = result;
    changed_.notify_all();
  }
  int Started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0, opened_ = 0;
  bool result_ = true;
};

const char* g_fail_path = nullptr;
bool FailSyncOf(const char* op, const std::string& path) {
  return g_fail_path != nullptr && std::string(op) == "sync" && path == g_fail_path;
}

}  // namespace

TEST(GroupCommit, RequestsDuringARoundWaitForTheNextOneAndShareIt) {
  GatedRound gate;
  std::vector<std::string> answers;
  {
    platform::GroupCommit commit([&gate](const auto&) { return gate.Run(); });
    commit.Request({}, [&](bool ok) { answers.push_back(std::string("a") + (ok ? "+" : "-")); });
    gate.WaitStarted(1);
    // Handed in while round 1 runs: its writes may follow the flush.
    commit.Request({}, [&](bool ok) { answers.push_back(std::string("b") + (ok ? "+" : "-")); });
    commit.Request({}, [&](bool ok) { answers.push_back(std::string("c") + (ok ? "+" : "-")); });
    gate.Open(false);  // round 1: the disk refused
    ASSERT_TRUE(PumpUntil([&] { return answers.size() == 1; }));
    EXPECT_EQ(answers, std::vector<std::string>{"a-"});
    gate.WaitStarted(2);
    gate.Open(true);
    ASSERT_TRUE(PumpUntil([&] { return answers.size() == 3; }));
    EXPECT_EQ(answers, (std::vector<std::string>{"a-", "b+", "c+"}));
    EXPECT_EQ(gate.Started(), 2) << "b and c shared one round";
  }
}

TEST(GroupCommit, AFaultOnOneFileFailsOnlyItsRequest) {
  std::vector<std::string> answers;
  platform::SetFileFaultHook(FailSyncOf);
  g_fail_path = "mail/bad.in";
  {
    platform::GroupCommit commit([](const auto&) { return true; });
    commit.Request({"mail/good.in"}, [&](bool ok) { answers.push_back(ok ? "good+" : "good-"); });
    commit.Request({"mail/x.mhd", "mail/bad.in"}, [&](bool ok) { answers.push_back(ok ? "bad+" : "bad-"); });
    ASSERT_TRUE(PumpUntil([&] { return answers.size() == 2; }));
  }
  platform::SetFileFaultHook(nullptr);
  g_fail_path = nullptr;
  EXPECT_EQ(answers, (std::vector<std::string>{"good+", "bad-"}));
}

TEST(GroupCommit, TheFileSystemRoundSyncsAnExistingFolderAndFailsAMissingOne) {
  ScopedTempDir dir;
  platform::MakeFolder("mail");
  EXPECT_TRUE(platform::SyncFileSystemOf("mail")({}));
  EXPECT_FALSE(platform::SyncFileSystemOf("missing")({}));
}

TEST(PlaceSecondName, PlacesSecondNamesAndNeverReplacesAnotherFile) {
  ScopedTempDir dir;
  platform::MakeFolder("mail");
  platform::MakeFolder("mail/bob");
  Put("mail/m.in", "new\r\r\n");
  Put("mail/bob/old.in", "old\r\r\n");
  Put("mail/bob/copy.in", "new\r\r\n");
  auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  using platform::NamePlacement;
  struct Case {
    const char* label;
    std::string target;
    NamePlacement result;
    bool linked;  // the target is then a name of the source's file
  } cases[] = {
      {"a new name", "mail/bob/m.in", NamePlacement::Placed, true},
      {"the same name again (two recipients, one mailbox)", "mail/bob/m.in", NamePlacement::Placed, true},
      {"a name holding an equal copy (routed again after a crash)", "mail/bob/copy.in", NamePlacement::Placed, false},
      {"a name holding another message", "mail/bob/old.in", NamePlacement::Taken, false},
      {"into a missing folder", "mail/nobody/m.in", NamePlacement::Failed, false},
      {"from a missing source", "mail/bob/gone.in", NamePlacement::Failed, false},
  };
  for (const Case& c : cases) {
    std::string source = std::string(c.label).starts_with("from a missing") ? "mail/gone.in" : "mail/m.in";
    EXPECT_EQ(platform::PlaceSecondName(source, c.target), c.result) << c.label;
    EXPECT_EQ(inode(c.target) == inode("mail/m.in"), c.linked) << c.label;
  }
  EXPECT_EQ(Slurp("mail/bob/old.in"), "old\r\r\n") << "never replaced";
  EXPECT_EQ(platform::ListFiles("mail/bob", "*"), (std::vector<std::string>{"copy.in", "m.in", "old.in"}));
}
