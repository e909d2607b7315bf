/*
 * Run queues jobs under the mutex; each thread loops in Serve, taking one from the front, until
 * the destructor sets the stop flag.
 */
#include "app/password_workers.h"

#include <utility>

PasswordWorkers::PasswordWorkers(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Serve(); });
}

PasswordWorkers::~PasswordWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  // Wakes every idle thread, since one left waiting would block its join forever.
  ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void PasswordWorkers::Run(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void PasswordWorkers::Serve() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs unlocked, so a slow job delays neither Run nor the other threads; an exception escaping
    // it ends the process.
    job();
  }
}
