/*
 * Makes and checks keyed tags with libsodium. A TagKey starts in Load, which also gets sodium_init
 * run through LoadKeyFile before a tag can be made; each copy holds its own key bytes and wipes
 * them when it ends.
 */
#include "platform/message_tag.h"

#include <sodium.h>

#include <algorithm>

#include "platform/key_file.h"
#include "platform/paths.h"

namespace platform {

static_assert(TagKey::kKeyBytes == crypto_auth_KEYBYTES);

std::optional<TagKey> TagKey::Load(const std::string& path) {
  TagKey key;
  if (!LoadKeyFile(ResolvePath(path), true, key.bytes_, sizeof key.bytes_)) return std::nullopt;
  return key;
}

TagKey::TagKey(const TagKey& other) { std::copy(other.bytes_, other.bytes_ + sizeof bytes_, bytes_); }

TagKey& TagKey::operator=(const TagKey& other) {
  // std::copy must not copy a range onto itself.
  if (this != &other) std::copy(other.bytes_, other.bytes_ + sizeof bytes_, bytes_);
  return *this;
}

TagKey::~TagKey() { sodium_memzero(bytes_, sizeof bytes_); }

std::string TagKey::Hex(std::string_view message) const {
  unsigned char tag[crypto_auth_BYTES];
  crypto_auth(tag, reinterpret_cast<const unsigned char*>(message.data()), message.size(), bytes_);
  // sodium_bin2hex also writes a NUL, so 32 tag bytes need 65 characters here.
  std::string hex(crypto_auth_BYTES * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), tag, sizeof tag);
  hex.pop_back();  // the terminating NUL
  return hex;
}

bool TagKey::Matches(std::string_view message, std::string_view hex) const {
  unsigned char tag[crypto_auth_BYTES];
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium_hex2bin may stop at a character that is not hex without failing,
  // so the decoded length and the stopping place are checked too.
  if (hex.size() != crypto_auth_BYTES * 2 ||
      sodium_hex2bin(tag, sizeof tag, hex.data(), hex.size(), nullptr, &len, &end) != 0 || len != sizeof tag ||
      end != hex.data() + hex.size()) {
    return false;
  }
  // crypto_auth_verify compares in constant time.
  return crypto_auth_verify(tag, reinterpret_cast<const unsigned char*>(message.data()), message.size(), bytes_) == 0;
}

}  // namespace platform
