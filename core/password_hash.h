// Stored password hashes in both forms: the old 8-hex-digit checksum of
// HashPassword (still read, never written for a new password) and Argon2id
// strings (libsodium's crypto_pwhash_str), and the upgrade of an account's
// stored hash after a login that proved its password.
#pragma once

#include <string>

#include "core/server_context.h"

// The stored form of a new or changed password.
std::string MakePasswordHash(const std::string& password);
// Whether the password matches a stored hash of either form. Slow for an
// Argon2id hash (on purpose): never on the window thread; services ask
// ServerContext::CheckPassword.
bool PasswordMatches(const std::string& storedHash, const std::string& password);
// The old form, which a successful login replaces.
bool IsLegacyPasswordHash(const std::string& storedHash);

// Window thread, after `password` proved right for account `userName`
// whose stored hash is `storedHash`: when that is of the old form, the
// account's line gets the new form (one locked edit of the user file, off
// the window thread; the table follows). Nothing otherwise.
void UpgradePasswordHash(ServerContext& server, const std::string& userName, const std::string& storedHash,
                         const std::string& password);
