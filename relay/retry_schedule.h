// When a message that failed is tried again, and when the relay stops
// trying: a back-off growing to 30 minutes, a limit of passes and a limit of
// age. RFC 5321 section 4.5.4.1 suggests retries 30 minutes apart and giving
// up after 4-5 days; the first retries come sooner, so a short outage delays
// mail by seconds rather than half an hour.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

// The wait after the given number of failed passes (1 or more).
using RetryInterval = std::function<std::chrono::seconds(int failedPasses)>;

// 10 s after the first failed pass, doubling with each, at most 30 minutes.
std::chrono::seconds DefaultRetryInterval(int failedPasses);

// Failed passes behind a message that now holds this count: a message comes
// to the relay with 2, so after a restart the back-off goes on from there.
int FailedPasses(std::int32_t tries);

// The reception stamp of line 2 ("YYYYMMDDhhmmss", local time), or nothing
// when it is not one.
std::optional<std::time_t> ParseReceptionStamp(const std::string& stamp);


// Whether a message with this count has had all its passes: the count
// before the increment is over 1000.
bool PassesSpent(std::int32_t tries);

// Whether a pass with this count is the last: a recipient that fails in it
// is given up. The pass counted 1001 is the thousandth; a message older than
// the limit gets this one pass, however old it is.
bool IsLastPass(std::int32_t tries, std::optional<std::time_t> received, std::time_t now, int giveUpHours);
