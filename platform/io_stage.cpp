#include "platform/io_stage.h"

#include <cstdlib>
#include <utility>

#include "platform/window_thread.h"

namespace platform {

IoStage::IoStage(int threads) {
  if (threads < 1) std::abort();  // a stage without threads would never answer
  for (int i = 0; i < threads; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    Worker& worker = *workers_.back();
    worker.thread = std::thread([this, &worker] { Serve(worker); });
  }
}

IoStage::~IoStage() {
  for (auto& worker : workers_) {
    {
      std::lock_guard<std::mutex> lock(worker->mutex);
      worker->stopping = true;
    }
    worker->wake.notify_one();
  }
  for (auto& worker : workers_) worker->thread.join();
}

void IoStage::Run(std::uint64_t lane, Work work, Then then) {
  // One lane always goes to the same thread: that thread's queue keeps the
  // lane's order, with no bookkeeping per lane.
  Worker& worker = *workers_[lane % workers_.size()];
  answers_->pending.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(worker.mutex);
    worker.queue.push_back(Piece{std::move(work), std::move(then)});
  }
  worker.wake.notify_one();
}

void IoStage::Serve(Worker& worker) {
  std::unique_lock<std::mutex> lock(worker.mutex);
  for (;;) {
    worker.wake.wait(lock, [&worker] { return worker.stopping || !worker.queue.empty(); });
    if (worker.queue.empty()) return;  // stopping, nothing left
    Piece piece = std::move(worker.queue.front());
    worker.queue.pop_front();
    lock.unlock();
    piece.work();
    answers_->Add(std::move(piece.then));
    lock.lock();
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
