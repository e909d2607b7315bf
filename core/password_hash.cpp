#include "core/password_hash.h"

#include "core/account_tables.h"

// First cut: the old form only; the Argon2id form follows.
std::string MakePasswordHash(const std::string& password) { return HashPassword(password); }

bool PasswordMatches(const std::string& storedHash, const std::string& password) {
  return HashPassword(password) == storedHash;
}

bool IsLegacyPasswordHash(const std::string& storedHash) { return storedHash.size() == 8; }

void UpgradePasswordHash(ServerContext&, const std::string&, const std::string&, const std::string&) {}
