/*
 * Works out retry waits and the end of retrying from nothing but the pass count, the reception
 * stamp and the clock reading the caller hands in.
 */
#include "relay/retry_schedule.h"

#include <algorithm>

namespace {
constexpr std::chrono::seconds kFirstInterval{10};
constexpr std::chrono::seconds kLongestInterval{30 * 60};
constexpr std::int32_t kPassLimit = 1000;
}  // namespace

std::chrono::seconds DefaultRetryInterval(int failedPasses) {
  std::chrono::seconds wait = kFirstInterval;
  // Gives 10, 20, 40 and so on up to 1280 s after the eighth failure; the ninth reaches 2560,
  // which the min below cuts to 1800. Stopping at the cap keeps a large count from overflowing.
  for (int i = 1; i < failedPasses && wait < kLongestInterval; ++i) wait *= 2;
  return std::min(wait, kLongestInterval);
}

// Count 2 gives 1 and count 3 gives 2; the floor of 1 covers lower counts.
int FailedPasses(std::int32_t tries) { return std::max<std::int32_t>(1, tries - 1); }

std::optional<std::time_t> ParseReceptionStamp(const std::string& stamp) {
  // Digits alone, so stoi below cannot throw.
  if (stamp.size() != 14 || !std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto field = [&stamp](std::size_t at, std::size_t len) { return std::stoi(stamp.substr(at, len)); };
  std::tm local{};
  local.tm_year = field(0, 4) - 1900;
  local.tm_mon = field(4, 2) - 1;
  local.tm_mday = field(6, 2);
  local.tm_hour = field(8, 2);
  local.tm_min = field(10, 2);
  local.tm_sec = field(12, 2);
  local.tm_isdst = -1;  // the stamp does not say; let the zone rules decide
  // Checked before mktime, which would turn hour 24 into the next day rather than fail.
  if (local.tm_mon > 11 || local.tm_mday < 1 || local.tm_mday > 31 || local.tm_hour > 23 || local.tm_min > 59 ||
      local.tm_sec > 60) {
    return std::nullopt;
  }
  std::time_t when = std::mktime(&local);
  if (when == static_cast<std::time_t>(-1)) return std::nullopt;
  return when;
}

bool PassesSpent(std::int32_t tries) { return tries > kPassLimit; }

bool IsLastPass(std::int32_t tries, std::optional<std::time_t> received, std::time_t now, int giveUpHours) {
  if (PassesSpent(tries)) return true;
  // Without a readable stamp age never ends the retries, only the count does.
  return received.has_value() && now - *received >= static_cast<std::time_t>(giveUpHours) * 3600;
}
