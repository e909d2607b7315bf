// The I/O stage: the pieces of one lane run in order and are answered on the
// window thread in that order, whatever other lanes do meanwhile; lanes do
// not wait for each other; the stage drains what it was given when it goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/io_stage.h"
#include "platform/window_thread.h"
#include "loop_helpers.h"

using namespace testing_support;

TEST(IoStage, EachLaneKeepsItsOrderAndAnswersOnTheWindowThread) {
  platform::IoStage stage(3);
  constexpr int kLanes = 7, kPieces = 200;
  std::vector<std::vector<int>> worked(kLanes), answered(kLanes);
  std::mutex mutex;
  bool offThread = true, onWindow = true;
  for (int n = 0; n < kPieces; ++n) {
    for (int lane = 0; lane < kLanes; ++lane) {
      stage.Run(
          static_cast<std::uint64_t>(lane),
          [&, lane, n] {
            std::lock_guard<std::mutex> lock(mutex);
            offThread = offThread && !platform::OnWindowThread();
            worked[lane].push_back(n);
          },
          [&, lane, n] {
            onWindow = onWindow && platform::OnWindowThread();
            answered[lane].push_back(n);
          });
    }
  }
  ASSERT_TRUE(PumpUntil([&] { return stage.Pending() == 0; }));
  std::vector<int> expected(kPieces);
  for (int n = 0; n < kPieces; ++n) expected[n] = n;
  for (int lane = 0; lane < kLanes; ++lane) {
    EXPECT_EQ(worked[lane], expected) << "lane " << lane;
    EXPECT_EQ(answered[lane], expected) << "lane " << lane;
  }
  EXPECT_TRUE(offThread);
  EXPECT_TRUE(onWindow);
}

TEST(IoStage, AnswersNeverRunWithinTheCall) {
  platform::IoStage stage(1);
  bool answered = false;
  stage.Run(
      1, [] {}, [&] { answered = true; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(answered);  // the window thread has not run its queue yet
  ASSERT_TRUE(PumpUntil([&] { return answered; }));
}

TEST(IoStage, ASlowLaneDoesNotHoldAnotherThread) {
  platform::IoStage stage(2);
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  // Lanes 0 and 1 go to different threads: lane 1 finishes while lane 0
  // waits at its gate.
  stage.Run(0, [&] {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return release; });
  });
  std::atomic<bool> other{false};
  stage.Run(1, [&] { other = true; });
  ASSERT_TRUE(PumpUntil([&] { return other.load() && stage.Pending() == 1; }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(PumpUntil([&] { return stage.Pending() == 0; }));
}

TEST(IoStage, DestructionRunsWhatWasHandedIn) {
  std::atomic<int> ran{0};
  {
    platform::IoStage stage(2);
    for (int i = 0; i < 50; ++i) stage.Run(static_cast<std::uint64_t>(i), [&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 50);
  // Answers posted for a stage that is gone still run safely.
  QCoreApplication::processEvents();
}

// Work nobody waits for yields to the rest, but is not put off for ever.
TEST(IoStage, BackgroundWorkYieldsButIsNotStarved) {
  platform::IoStage stage(1);
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::vector<std::string> order;
  stage.Run(100, [&] {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return release; });
  });
  // All queued while the one thread is held: the background piece first.
  stage.RunInBackground(1, [&] { order.push_back("background"); });
  for (int i = 0; i < 10; ++i) {
    stage.Run(static_cast<std::uint64_t>(10 + i), [&order, i] { order.push_back("reply " + std::to_string(i)); });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(PumpUntil([&] { return stage.Pending() == 0; }));
  ASSERT_EQ(order.size(), 11u);
  auto at = std::find(order.begin(), order.end(), "background") - order.begin();
  EXPECT_GT(at, 0) << "it waits while other work is ready";
  EXPECT_LE(at, 5) << "but not behind every piece that comes";
}
