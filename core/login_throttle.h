// Failed logins per peer address and the slowdown they earn, so a client
// cannot guess passwords at full speed by reconnecting. Plain state: the
// caller passes the time, the table keeps no timers.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Policy {
    // Failures an address may make before its answers wait; a failure
    // counts while the address's previous one is at most `window` old.
    int freeFailures = 5;
    std::chrono::milliseconds window = std::chrono::minutes(10);
    // The wait after freeFailures failures, doubled by each further one,
    // up to maxDelay.
    std::chrono::milliseconds firstDelay = std::chrono::seconds(1);
    std::chrono::milliseconds maxDelay = std::chrono::seconds(30);
    // Addresses held at most: a flood from ever new addresses cannot
    // fill memory (each of them has only its own few failures anyway).
    std::size_t maxAddresses = 100000;
  };

  LoginThrottle() = default;
  explicit LoginThrottle(const Policy& policy) : policy_(policy) {}

  // When the answer to a login attempt made now from the address may go
  // out: now itself unless the address is slowed. The time is booked: the
  // answers of one address follow each other, so parallel connections
  // guess no faster than one, right passwords waiting like wrong ones.
  Clock::time_point AnswerAt(const std::string& address, Clock::time_point now);
  // Counts a failed login; true for the failure that starts the slowdown.
  // A new address finds no room while the table is full of live entries.
  bool Failed(const std::string& address, Clock::time_point now);
  // The failures that count for the address now.
  int Failures(const std::string& address, Clock::time_point now) const;
  // Addresses held; an entry goes once its failures no longer count and
  // no booked answer is ahead.
  std::size_t Size() const { return entries_.size(); }
  const Policy& policy() const { return policy_; }

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point lastFailure{};
    Clock::time_point answerAt{};  // the last answer booked
  };
  bool Counts(const Entry& entry, Clock::time_point now) const { return now - entry.lastFailure <= policy_.window; }
  std::chrono::milliseconds DelayAfter(int failures) const;
  // Drops the spent entries, at most once a window unless forced.
  void Sweep(Clock::time_point now, bool force = false);

  Policy policy_;
  std::unordered_map<std::string, Entry> entries_;
  Clock::time_point nextSweep_{};
};
