// Reading [CmcStore] through the settings store (which opens sealed values).
#include "cmcstore/store_config.h"

#include <sodium.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/settings_store.h"

namespace cmcstore {

// config may be partly filled when this returns false, so its fields count only after true.
bool ReadStoreConfig(StoreConfig& config) {
  if (!platform::SettingsKeyExists(kConfigSection)) return false;
  config.profile = platform::ReadSetting(kConfigSection, "Profile");
  config.password = platform::ReadSetting(kConfigSection, "Password");
  std::string folder = platform::ReadSetting(kConfigSection, "Folder");
  if (folder.empty()) folder = "cmcstore";
  folder = platform::ResolvePath(folder);
  // Taken as absolute now: the session keeps it for later sends.
  if (folder.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
    folder = std::string(cwd) + "/" + folder;
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  config.folder = folder;
  // An empty password must be refused here, because SameSecret finds two empty texts equal.
  return !config.profile.empty() && !config.password.empty();
}

bool SameSecret(std::string_view a, std::string_view b) {
  // Calling sodium_init again is harmless and returns 1; only a negative value is a failure, and
  // then nothing compares as equal.
  if (sodium_init() < 0) return false;
  unsigned char ha[crypto_generichash_BYTES];
  unsigned char hb[crypto_generichash_BYTES];
  // Hashing gives two buffers of one fixed size, so texts of different lengths can go to
  // sodium_memcmp, which compares a single given length.
  crypto_generichash(ha, sizeof ha, reinterpret_cast<const unsigned char*>(a.data()), a.size(), nullptr, 0);
  crypto_generichash(hb, sizeof hb, reinterpret_cast<const unsigned char*>(b.data()), b.size(), nullptr, 0);
  return sodium_memcmp(ha, hb, sizeof ha) == 0;
}

}  // namespace cmcstore
