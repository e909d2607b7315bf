/*
 * Renders a broken-down time as the Daytime reply text.
 */
#include "net/daytime.h"

#include <cstdio>

std::string FormatDaytime(const std::tm& local) {
  char text[64];
  // tm_mon 11 and tm_year 100 print as 12 and 2000.
  std::snprintf(text, sizeof text, "%02i/%02i/%02i -%02i:%02i:%02i", local.tm_mon + 1, local.tm_mday,
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}
