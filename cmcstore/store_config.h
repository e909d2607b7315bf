// The provider's configuration: the section [CmcStore] of registry.ini in
// the current folder, read afresh at each logon.
#pragma once

#include <string>
#include <string_view>

namespace cmcstore {

inline constexpr char kConfigSection[] = "CmcStore";

struct StoreConfig {
  std::string profile;   // "Profile": the one user name accepted
  std::string password;  // "Password": stored sealed
  std::string folder;    // "Folder": the store's root, an absolute path
};

// False when the section, its Profile or its Password is missing or empty
// (a sealed password that cannot be opened reads empty): such a
// configuration accepts no logon.
bool ReadStoreConfig(StoreConfig& config);

// Equality in time that depends on neither text's contents: both are
// hashed and the hashes compared in constant time.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace cmcstore
