// The one RFC 5322 date-time formatter.
#include "platform/mail_date.h"

#include <cstdio>

namespace platform {

std::string MailDate(std::time_t when, DayDigits day) {
  // Fixed names: strftime's %a and %b follow the locale, and RFC 5322
  // section 3.3 wants these exact English abbreviations.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  localtime_r(&when, &local);
  // The zone is the offset from UTC as +hhmm or -hhmm (section 3.3).
  long offset = local.tm_gmtoff / 60;
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char buf[64];
  std::snprintf(buf, sizeof buf,
                day == DayDigits::Two ? "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld"
                                      : "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[local.tm_wday], local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour,
                local.tm_min, local.tm_sec, sign, offset / 60, offset % 60);
  return buf;
}

}  // namespace platform
