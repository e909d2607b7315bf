#include "core/account_tables.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "platform/ascii.h"

namespace {

// The password text was built in a 256-byte buffer: prefix, at most this
// much of the password, suffix and the terminating NUL.
constexpr std::size_t kMaxHashedPasswordChars = 256 - 1 - (sizeof kHashPrefix - 1) - (sizeof kHashSuffix - 1);

std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

}  // namespace

std::string HashPassword(const std::string& password) {
  static const std::array<std::uint32_t, 256> table = MakeCrcTable();
  std::string text = kHashPrefix;
  text += password.substr(0, kMaxHashedPasswordChars);
  text += kHashSuffix;
  // Not the usual start value: the stored hashes depend on this one.
  std::uint32_t reg = 0xFFFFFFFAu;
  for (char ch : text) {
    reg = table[(reg ^ static_cast<unsigned char>(ch)) & 0xFFu] ^ (reg >> 8);
  }
  reg = ~reg;
  char out[16];
  std::snprintf(out, sizeof out, "%08lx", static_cast<unsigned long>(reg));
  return out;
}

bool IsPlainFolderName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

const UserRecord* FindUserIn(const UserTable& users, const std::string& name) {
  for (const UserRecord& user : users) {
    if (platform::EqualsIgnoreCase(user.userName, name)) return &user;
  }
  return nullptr;
}

bool IsServedHostIn(const DomainTable& domains, const std::string& host) {
  for (const std::string& domain : domains) {
    if (platform::EqualsIgnoreCase(domain, host)) return true;
  }
  return false;
}

bool UserHasFlagIn(const UserTable& users, const std::string& name, char letter) {
  // Every record of the name counts; the letters themselves compare exactly.
  for (const UserRecord& user : users) {
    if (platform::EqualsIgnoreCase(user.userName, name) && user.flags.find(letter) != std::string::npos) return true;
  }
  return false;
}
