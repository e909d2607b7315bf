// The fixed texts that every WebMail page shares: the header lines that keep
// browsers from running or guessing anything, the server line and the page
// start.
#pragma once

#include <string>

#include "core/version.h"

namespace webmail {

inline constexpr char kBodyStart[] =
    "\r\n<html><body bgcolor = \"#000000\" text = \"#FFFFFF\" vlink = \"#FFFFFF\" link = \"#FFFFFF\" alink = "
    "\"#CCCCCC\"><p>";
// Browsers run nothing a page brings along, and do not guess other types.
inline constexpr char kSafetyHeaders[] =
    "Content-Security-Policy: default-src 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n";
inline const std::string kServerHeader = std::string("Server: Larkpost ") + kVersionText + "\r\n";
inline constexpr char kHtmlType[] = "Content-Type: text/html\r\n";
inline constexpr char kUtf8HtmlType[] = "Content-Type: text/html; charset=utf-8\r\n";
inline constexpr char kUtf8Meta[] = "<meta charset=\"utf-8\">";
inline constexpr char kBusyText[] = "Server error: out of mail fetching threads, server too busy\r\n";

}  // namespace webmail

namespace webmail {

// The page start of a page in UTF-8, which says so in a meta element too.
inline std::string Utf8BodyStart() {
  std::string start = kBodyStart;
  start.insert(start.find("<html>") + 6, std::string("<head>") + kUtf8Meta + "</head>");
  return start;
}

}  // namespace webmail
