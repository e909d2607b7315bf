/*
 * Labels connection kinds for log and list lines; the literals returned are never null nor freed.
 */
#include "net/connection.h"

const char* KindName(ConnectionKind kind) {
  switch (kind) {
    case ConnectionKind::Pop3: return "Pop3";
    case ConnectionKind::Smtp: return "Smtp";
    case ConnectionKind::Telnet: return "Telnet";
    case ConnectionKind::WebMail: return "WebMail";
    case ConnectionKind::Daytime: return "Daytime";
  }
  return "?";
}
