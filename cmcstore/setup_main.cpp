// cmcstore-setup: writes the provider's [CmcStore] section into registry.ini
// in the current folder, the password sealed, as no other tool can (the
// console changes the server's own section only).
//
//   cmcstore-setup PROFILE [FOLDER]   the password is the first line of standard input
#include <cstdio>
#include <string>

#include "cmcstore/store_config.h"
#include "platform/password_input.h"
#include "platform/settings_store.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || std::string(argv[1]).empty()) {
    std::fputs("usage: cmcstore-setup PROFILE [FOLDER]  (the password is read from standard input)\n", stderr);
    return 2;
  }
  std::string password;
  if (!platform::ReadPasswordLine(password) || password.empty()) {
    std::fputs("cmcstore-setup: no password given; an empty one would accept no logon\n", stderr);
    return 1;
  }
  const char* section = cmcstore::kConfigSection;
  bool ok = platform::CreateSettingsKey(section) && platform::WriteSetting(section, "Profile", argv[1]) &&
            platform::WriteSetting(section, "Password", password);
  if (ok && argc == 3) ok = platform::WriteSetting(section, "Folder", argv[2]);
  if (!ok) {
    std::fprintf(stderr, "cmcstore-setup: could not write [%s] to %s (a value must not hold CR, LF or NUL)\n", section,
                 platform::SettingsFile().c_str());
    return 1;
  }
  return 0;
}
