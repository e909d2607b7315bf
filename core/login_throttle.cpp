#include "core/login_throttle.h"

#include <algorithm>

#include "platform/ip_address.h"

namespace {

// An IPv6 client is usually handed a whole /64 (RFC 4291 section 2.5.4,
// RFC 6177), so each address of it would bring fresh free failures: the
// /64 counts as one address. IPv4 addresses, and texts that are no
// address, count one by one.
std::string SlowdownKey(const std::string& address) {
  platform::IpAddress parsed;
  if (!platform::ParseIpAddress(address, parsed)) return address;
  if (!parsed.v6) return platform::IpAddressText(parsed);
  std::fill(parsed.bytes.begin() + 8, parsed.bytes.end(), 0);
  return platform::IpAddressText(parsed) + "/64";
}

}  // namespace

std::chrono::milliseconds LoginThrottle::DelayAfter(int failures) const {
  std::chrono::milliseconds delay = policy_.firstDelay;
  for (int i = policy_.freeFailures; i < failures && delay < policy_.maxDelay; ++i) delay *= 2;
  return std::min(delay, policy_.maxDelay);
}

LoginThrottle::Clock::time_point LoginThrottle::Book(const std::string& address, Clock::time_point now) {
  Sweep(now);
  Entry* found = Find(address);
  if (found == nullptr) return now;
  // Each answer still ahead is taken for a failure: the attempt waits as
  // it would behind them on a single connection.
  int failures = CountedFailures(*found, now) + found->inFlight;
  if (failures < policy_.freeFailures) return now;
  Entry& entry = Touch(address);
  entry.answerAt = std::max(now, entry.answerAt) + DelayAfter(failures);
  ++entry.inFlight;
  return entry.answerAt;
}

void LoginThrottle::Hold(const std::string& address) { ++Touch(address).inFlight; }

void LoginThrottle::Settle(const std::string& address) {
  // The entry may have been evicted meanwhile; then there is nothing left
  // to settle.
  Entry* entry = Find(address);
  if (entry != nullptr && entry->inFlight > 0) --entry->inFlight;
}

bool LoginThrottle::Failed(const std::string& address, Clock::time_point now) {
  Sweep(now);
  Entry& entry = Touch(address);
  if (!Counts(entry, now)) entry.failures = 0;
  entry.lastFailure = now;
  // Saturates: the delay is capped long before the count could overflow.
  if (entry.failures < policy_.freeFailures + 64) ++entry.failures;
  return entry.failures == policy_.freeFailures;
}

int LoginThrottle::Failures(const std::string& address, Clock::time_point now) const {
  auto it = byAddress_.find(SlowdownKey(address));
  return it == byAddress_.end() ? 0 : CountedFailures(*it->second, now);
}

LoginThrottle::Entry* LoginThrottle::Find(const std::string& address) {
  auto it = byAddress_.find(SlowdownKey(address));
  return it == byAddress_.end() ? nullptr : &*it->second;
}

LoginThrottle::Entry& LoginThrottle::Touch(const std::string& peer) {
  const std::string address = SlowdownKey(peer);
  auto it = byAddress_.find(address);
  if (it != byAddress_.end()) {
    entries_.splice(entries_.begin(), entries_, it->second);
    return entries_.front();
  }
  // A full table evicts the entry quiet longest rather than slowing every
  // address it has no room for: that would let a flood from many addresses
  // slow the logins of every user, while the flood's own addresses each
  // have their few free failures anyway. The entry quiet longest is the
  // one nearest to being free again.
  if (byAddress_.size() >= policy_.maxAddresses && !entries_.empty()) {
    byAddress_.erase(entries_.back().address);
    entries_.pop_back();
  }
  entries_.push_front(Entry{.address = address});
  byAddress_.emplace(entries_.front().address, entries_.begin());
  return entries_.front();
}

void LoginThrottle::Sweep(Clock::time_point now) {
  if (now < nextSweep_) return;
  nextSweep_ = now + policy_.window;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (Counts(*it, now) || it->inFlight > 0 || it->answerAt > now) {
      ++it;
      continue;
    }
    byAddress_.erase(it->address);
    it = entries_.erase(it);
  }
}
