#include "reception/mail_store.h"

#include <cstdio>
#include <sys/time.h>

#include "platform/paths.h"

std::string FormatBaseName(const std::tm& local, int milliseconds, int random) {
  char text[64];
  std::snprintf(text, sizeof text, "%i%02i%02i%02i%02i%02i%i_%04i", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, milliseconds, random);
  return text;
}

int BaseNameRandom(std::time_t seconds) {
  // The classic C library generator: seeded with the time, first draw.
  std::uint32_t state = static_cast<std::uint32_t>(seconds);
  state = state * 214013u + 2531011u;
  return static_cast<int>((state >> 16) & 0x7fff);
}

std::string MakeBaseName() {
  static std::time_t last_second = 0;
  static int last_ms = -1;
  timeval now{};
  gettimeofday(&now, nullptr);
  std::time_t second = now.tv_sec;
  int ms = static_cast<int>(now.tv_usec / 1000);
  if (second == last_second && ms <= last_ms) ms = last_ms + 1;
  std::tm local{};
  localtime_r(&second, &local);
  int random = BaseNameRandom(second);
  std::string base = FormatBaseName(local, ms, random);
  while (platform::FileExists(SpoolPath(base + ".mhd")) || platform::FileExists(SpoolPath(base + ".in"))) {
    base = FormatBaseName(local, ++ms, random);
  }
  last_second = second;
  last_ms = ms;
  return base;
}
