// Protection at rest for secret settings: libsodium secretbox under a key
// file created with mode 0600 beside the settings file on first need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Key file path; defaults to "registry.key" in the current folder.
void SetSecretKeyFile(const std::string& path);

// Printable sealed form ("sealed:" + base64 of nonce and cipher text).
// Returns nullopt when no key can be made or read.
std::optional<std::string> SealSecret(std::string_view plain);

// True when the text has the sealed form.
bool IsSealedSecret(std::string_view stored);

// The plain text of a sealed value; nullopt when it cannot be opened
// (wrong key, tampered text).
std::optional<std::string> OpenSecret(std::string_view sealed);

}  // namespace platform
