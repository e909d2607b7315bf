// Failed logins per peer address and the slowdown they earn, so a client
// cannot guess passwords at full speed by reconnecting or by opening
// connections in parallel. An IPv6 address counts by its /64, which one
// client usually holds whole. Plain state: the caller passes the time, the
// table keeps no timers.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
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
  LoginThrottle(LoginThrottle&& other) noexcept = default;
  LoginThrottle& operator=(LoginThrottle&& other) noexcept = default;

  // Books the answer to a login attempt made now from the address and
  // returns when it may go out: now itself unless the address is slowed.
  // A later answer counts as a failure in flight until Settle, so attempts
  // that arrive together wait as if they came one after another: parallel
  // connections guess no faster than one, right passwords waiting like
  // wrong ones.
  Clock::time_point Book(const std::string& address, Clock::time_point now);
  // The attempt booked for later has its answer (or its connection ended);
  // called before its failure, if any, is counted.
  void Settle(const std::string& address);
  // An answer worked out now but given later (a slow password check) is a
  // failure in flight too, until its Settle.
  void Hold(const std::string& address);
  // Counts a failed login; true for the failure that starts the slowdown.
  bool Failed(const std::string& address, Clock::time_point now);
  // The failures that count for the address now, answered ones only.
  int Failures(const std::string& address, Clock::time_point now) const;
  // Addresses held; an entry goes once its failures no longer count and
  // no booked answer is ahead, or when the table is full and it has been
  // quiet longest.
  std::size_t Size() const { return byAddress_.size(); }
  const Policy& policy() const { return policy_; }

 private:
  struct Entry {
    std::string address;  // the key: the address, or an IPv6 address's /64
    int failures = 0;
    int inFlight = 0;  // answers booked for later, not yet settled
    Clock::time_point lastFailure{};
    Clock::time_point answerAt{};  // the last answer booked
  };
  // Most recently active first: the back is the entry to evict.
  using Entries = std::list<Entry>;

  bool Counts(const Entry& entry, Clock::time_point now) const { return now - entry.lastFailure <= policy_.window; }
  int CountedFailures(const Entry& entry, Clock::time_point now) const {
    return Counts(entry, now) ? entry.failures : 0;
  }
  std::chrono::milliseconds DelayAfter(int failures) const;
  Entry* Find(const std::string& address);
  // The address's entry, made when missing, moved to the front.
  Entry& Touch(const std::string& address);
  // Drops the spent entries, at most once a window.
  void Sweep(Clock::time_point now);

  Policy policy_;
  Entries entries_;
  // Keys view the addresses held in entries_, whose nodes never move.
  std::unordered_map<std::string_view, Entries::iterator> byAddress_;
  Clock::time_point nextSweep_{};
};
