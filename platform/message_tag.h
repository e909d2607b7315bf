// Tags that prove a text was made by this server: HMAC-SHA-512-256
// (libsodium crypto_auth) under a key file of the tag's own purpose, kept
// as the sealing key is (random, mode 0600, made on first use).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class TagKey {
 public:
  static constexpr std::size_t kKeyBytes = 32;  // crypto_auth_KEYBYTES

  // The key of the file at path (resolved as ResolvePath does), made when
  // missing; nullopt when it cannot be read or made.
  static std::optional<TagKey> Load(const std::string& path);

  TagKey(const TagKey& other);
  TagKey& operator=(const TagKey& other);
  ~TagKey();

  // The tag of the message, as lower-case hex.
  std::string Hex(std::string_view message) const;
  // Whether hex (either letter case) is the message's tag, compared in
  // constant time; text that is not a whole tag in hex never matches.
  bool Matches(std::string_view message, std::string_view hex) const;

 private:
  TagKey() = default;
  unsigned char bytes_[kKeyBytes] = {};
};

}  // namespace platform
