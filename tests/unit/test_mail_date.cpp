// The message header date: zones east and west of UTC (whole and half
// hours, summer time), both day forms, and the year's end, where the local
// date, weekday and year all differ from UTC's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <string>

#include "platform/mail_date.h"

namespace {

using platform::DayDigits;
using platform::MailDate;

// Sets TZ for one test and puts the old value back.
class ZoneGuard {
 public:
  ZoneGuard() : had_(::getenv("TZ") != nullptr), saved_(had_ ? ::getenv("TZ") : "") {}
  ~ZoneGuard() {
    had_ ? ::setenv("TZ", saved_.c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
  }
  void Set(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }

 private:
  bool had_;
  std::string saved_;
};

constexpr std::time_t kMidDecember = 1797623400;  // 2026-12-18 19:50:00 UTC
constexpr std::time_t kYearEnd = 1798759800;      // 2026-12-31 23:30:00 UTC
constexpr std::time_t kNewYear = 1798765200;      // 2027-01-01 01:00:00 UTC
constexpr std::time_t kMidsummer = 1783166400;    // 2026-07-04 12:00:00 UTC

TEST(MailDate, LocalTimeWithItsOffset) {
  struct Case {
    const char* label;
    const char* zone;
    std::time_t when;
    DayDigits day;
    const char* date;
  };
  const Case cases[] = {
      {"UTC", "UTC0", kMidDecember, DayDigits::AsNeeded, "Fri, 18 Dec 2026 19:50:00 +0000"},
      {"east, half hour, past midnight", "XST-5:30", kMidDecember, DayDigits::AsNeeded,
       "Sat, 19 Dec 2026 01:20:00 +0530"},
      {"west", "YST3", kMidDecember, DayDigits::AsNeeded, "Fri, 18 Dec 2026 16:50:00 -0300"},
      {"west, half hour", "NST3:30", kMidDecember, DayDigits::AsNeeded, "Fri, 18 Dec 2026 16:20:00 -0330"},
      {"far west", "HST10", kMidsummer, DayDigits::AsNeeded, "Sat, 4 Jul 2026 02:00:00 -1000"},
      {"summer time", "CET-1CEST,M3.5.0,M10.5.0/3", kMidsummer, DayDigits::AsNeeded, "Sat, 4 Jul 2026 14:00:00 +0200"},
      {"single-digit day, two digits", "CET-1CEST,M3.5.0,M10.5.0/3", kMidsummer, DayDigits::Two,
       "Sat, 04 Jul 2026 14:00:00 +0200"},
      {"east already in the new year", "JST-9", kYearEnd, DayDigits::AsNeeded, "Fri, 1 Jan 2027 08:30:00 +0900"},
      {"east already in the new year, two digits", "JST-9", kYearEnd, DayDigits::Two,
       "Fri, 01 Jan 2027 08:30:00 +0900"},
      {"UTC's last half hour of the year", "UTC0", kYearEnd, DayDigits::Two, "Thu, 31 Dec 2026 23:30:00 +0000"},
      {"west still in the old year", "YST3", kNewYear, DayDigits::AsNeeded, "Thu, 31 Dec 2026 22:00:00 -0300"},
      {"two digits leave a two-digit day alone", "NST3:30", kNewYear, DayDigits::Two,
       "Thu, 31 Dec 2026 21:30:00 -0330"},
  };
  ZoneGuard zone;
  for (const Case& c : cases) {
    zone.Set(c.zone);
    EXPECT_EQ(MailDate(c.when, c.day), c.date) << c.label;
  }
}

}  // namespace
