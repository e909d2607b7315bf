// The date-time of a message header (RFC 5322 section 3.3) in local time,
// with English names whatever the process locale:
// "Fri, 18 Dec 2026 19:50:00 +0100".
#pragma once

#include <ctime>
#include <string>

namespace platform {

// RFC 5322 allows the day of the month in one or two digits (day =
// 1*2DIGIT); each writer keeps the form its readers have always seen.
enum class DayDigits { AsNeeded, Two };

std::string MailDate(std::time_t when, DayDigits day = DayDigits::AsNeeded);

}  // namespace platform
