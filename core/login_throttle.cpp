#include "core/login_throttle.h"

#include <algorithm>

std::chrono::milliseconds LoginThrottle::DelayAfter(int failures) const {
  std::chrono::milliseconds delay = policy_.firstDelay;
  for (int i = policy_.freeFailures; i < failures && delay < policy_.maxDelay; ++i) delay *= 2;
  return std::min(delay, policy_.maxDelay);
}

LoginThrottle::Clock::time_point LoginThrottle::AnswerAt(const std::string& address, Clock::time_point now) {
  Sweep(now);
  auto it = entries_.find(address);
  if (it == entries_.end() || !Counts(it->second, now) || it->second.failures < policy_.freeFailures) return now;
  Entry& entry = it->second;
  entry.answerAt = std::max(now, entry.answerAt) + DelayAfter(entry.failures);
  return entry.answerAt;
}

bool LoginThrottle::Failed(const std::string& address, Clock::time_point now) {
  Sweep(now);
  if (entries_.size() >= policy_.maxAddresses && !entries_.contains(address)) {
    Sweep(now, true);
    if (entries_.size() >= policy_.maxAddresses) return false;
  }
  Entry& entry = entries_[address];
  if (!Counts(entry, now)) entry.failures = 0;
  entry.lastFailure = now;
  // Saturates: the delay is capped long before the count could overflow.
  if (entry.failures < policy_.freeFailures + 64) ++entry.failures;
  return entry.failures == policy_.freeFailures;
}

int LoginThrottle::Failures(const std::string& address, Clock::time_point now) const {
  auto it = entries_.find(address);
  return it == entries_.end() || !Counts(it->second, now) ? 0 : it->second.failures;
}

void LoginThrottle::Sweep(Clock::time_point now, bool force) {
  if (now < nextSweep_ && !force) return;
  nextSweep_ = now + policy_.window;
  std::erase_if(entries_, [&](const auto& item) { return !Counts(item.second, now) && item.second.answerAt <= now; });
}
