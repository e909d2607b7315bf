// The I/O stage: the file work of received mail, off the window thread. Work
// is handed in on a lane (one connection, one message); the pieces of one lane
// run one after another in the order handed in, and their answers reach the
// window thread in that order, while different lanes run side by side on a
// few threads. The window thread parses and answers; it never waits here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform {

class IoStage {
 public:
  using Work = std::function<void()>;
  using Then = std::function<void()>;

  explicit IoStage(int threads);
  // Runs every piece handed in, then ends the threads. Answers still due are
  // posted to the window thread (which may no longer run them).
  ~IoStage();
  IoStage(const IoStage&) = delete;
  IoStage& operator=(const IoStage&) = delete;

  // Any thread. `work` runs on a stage thread after every piece handed in
  // earlier on the same lane; then `then` (if any) runs on the window
  // thread, after the answers of the lane's earlier pieces and never within
  // this call. A lane is any number: a connection's address, a name's hash.
  void Run(std::uint64_t lane, Work work, Then then = {});
  // The same for work nobody waits for (the spool's removal after routing):
  // a thread takes it when no other piece is ready (and at least every
  // fifth piece), so it seldom stands between a client and its reply. It
  // keeps its place in its lane.
  void RunInBackground(std::uint64_t lane, Work work, Then then = {});

  // Pieces handed in whose answer has not yet run: a harness that drives
  // the window thread by hand waits for these.
  int Pending() const { return answers_->pending.load(); }

 private:
  struct Piece {
    Work work;
    Then then;
    bool background = false;
  };
  // A lane's pieces not yet run; while one of them runs the lane is taken,
  // so no other thread starts its next piece.
  struct Lane {
    std::deque<Piece> pieces;
    bool taken = false;
  };
  // Answers waiting for the window thread: one posted call drains them all,
  // so a busy stage does not flood the window thread's queue. Shared with
  // the posted calls, which may run after the stage is gone.
  struct Answers : std::enable_shared_from_this<Answers> {
    std::mutex mutex;
    std::vector<Then> waiting;
    std::atomic<int> pending{0};
    void Add(Then then);
    void RunAll();
  };
  void Serve();
  void Add(std::uint64_t lane, Piece piece);
  // Called with mutex_ held: queues the lane by its next piece.
  void MakeReady(std::uint64_t id, const Lane& lane);

  std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<std::uint64_t, Lane> lanes_;
  // Lanes with a piece to run and no thread on them, in the order they
  // became ready: any idle thread takes the first, so one slow piece holds
  // up its own lane only.
  std::deque<std::uint64_t> ready_;
  std::deque<std::uint64_t> readyInBackground_;  // lanes whose next piece is background work
  int sinceBackground_ = 0;                      // pieces taken since the last background one
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace platform
