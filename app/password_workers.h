// A small pool of threads for the password checks: Argon2id is slow on
// purpose and holds its memory cost while it runs, so the pool's size bounds
// both the CPU and the memory a burst of logins takes. Jobs run in the order
// handed in.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class PasswordWorkers {
 public:
  explicit PasswordWorkers(int threads);
  // Jobs not started are dropped; running ones finish first.
  ~PasswordWorkers();
  PasswordWorkers(const PasswordWorkers&) = delete;
  PasswordWorkers& operator=(const PasswordWorkers&) = delete;

  // Any thread; returns at once.
  void Run(std::function<void()> job);

 private:
  void Serve();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
