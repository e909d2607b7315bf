#include "platform/io_stage.h"

#include <cstdlib>
#include <utility>

#include "platform/window_thread.h"

namespace platform {

IoStage::IoStage(int threads) {
  if (threads < 1) std::abort();  // a stage without threads would never answer
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Serve(); });
}

IoStage::~IoStage() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void IoStage::Run(std::uint64_t lane, Work work, Then then) {
  Add(lane, Piece{std::move(work), std::move(then), false});
}

void IoStage::RunInBackground(std::uint64_t lane, Work work, Then then) {
  Add(lane, Piece{std::move(work), std::move(then), true});
}

void IoStage::Add(std::uint64_t lane, Piece piece) {
  answers_->pending.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Lane& queue = lanes_[lane];
    queue.pieces.push_back(std::move(piece));
    if (queue.taken || queue.pieces.size() > 1) return;  // already on its way
    MakeReady(lane, queue);
  }
  wake_.notify_one();
}

void IoStage::MakeReady(std::uint64_t id, const Lane& lane) {
  (lane.pieces.front().background ? readyInBackground_ : ready_).push_back(id);
}

void IoStage::Serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !ready_.empty() || !readyInBackground_.empty(); });
    // Background work waits for a moment without other work, but under a
    // load that never leaves one it still gets every fifth piece, so it
    // cannot pile up without end.
    bool background = !readyInBackground_.empty() && (ready_.empty() || sinceBackground_ >= 4);
    sinceBackground_ = background ? 0 : sinceBackground_ + 1;
    std::deque<std::uint64_t>& from = background ? readyInBackground_ : ready_;
    if (from.empty()) return;  // stopping, nothing left
    std::uint64_t id = from.front();
    from.pop_front();
    Lane& lane = lanes_[id];
    lane.taken = true;
    Piece piece = std::move(lane.pieces.front());
    lane.pieces.pop_front();
    lock.unlock();
    piece.work();
    // The answer is queued before the lane's next piece can start, so the
    // lane's answers keep its order.
    answers_->Add(std::move(piece.then));
    lock.lock();
    Lane& after = lanes_[id];  // the map may have grown meanwhile
    after.taken = false;
    if (after.pieces.empty()) {
      lanes_.erase(id);
    } else {
      MakeReady(id, after);
      wake_.notify_one();
    }
  }
}

void IoStage::Answers::Add(Then then) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(mutex);
    first = waiting.empty();
    waiting.push_back(std::move(then));
  }
  // A call is posted only when none is on its way: that one takes this
  // answer too.
  if (first) PostToWindowThread([self = shared_from_this()] { self->RunAll(); });
}

void IoStage::Answers::RunAll() {
  std::vector<Then> batch;
  {
    std::lock_guard<std::mutex> lock(mutex);
    batch.swap(waiting);
  }
  for (Then& then : batch) {
    if (then) then();
    pending.fetch_sub(1);
  }
}

}  // namespace platform
