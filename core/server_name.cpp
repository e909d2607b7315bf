/*
 * Takes the stored setting first, then falls back to gethostname, then to the literal localhost.
 */
#include "core/server_name.h"

#include <unistd.h>

#include "core/settings.h"

std::string ServerName() {
  std::string name = ReadServerSetting("HeloName");
  if (!name.empty()) return name;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
  return host;
}
