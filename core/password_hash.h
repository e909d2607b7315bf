// Stored password hashes in both forms: the old 8-hex-digit checksum of
// HashPassword (still read, never written for a new password) and Argon2id
// strings (libsodium's crypto_pwhash_str), and the upgrade of an account's
// stored hash after a login that proved its password.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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
// The old form, or an Argon2id string of other limits than MakePasswordHash
// uses now: a login that proves the password replaces it.
bool NeedsNewPasswordHash(const std::string& storedHash);
// The length of every hash MakePasswordHash makes, for the room a line
// needs before the (slow) hash is made.
std::size_t NewPasswordHashLength();

// Window thread, after `password` proved right for account `userName`
// whose stored hash is `storedHash`: when that is of the old form, the
// account's line gets the new form (one locked edit of the user file, off
// the window thread; the table follows). Nothing otherwise.
void UpgradePasswordHash(ServerContext& server, const std::string& userName, const std::string& storedHash,
                         const std::string& password);

// Window thread: a service's login check of `password` against the account
// `userName` with `storedHash`, through ServerContext::CheckPassword. `then`
// runs later on the window thread with the connection's index, only while
// the connection is open; a match upgrades the stored hash first. Meanwhile
// the attempt counts as a failure in flight of the peer address, so logins
// in parallel guess no faster than while the check ran on the window thread.
void CheckLoginPassword(ServerContext& server, const std::shared_ptr<CClientSocket>& socket, const std::string& peer,
                        const std::string& userName, const std::string& storedHash, std::string password,
                        std::function<void(int index, bool matches)> then);

// In the user file's lines: every line of the account `userName` (any
// letter case) that still holds `oldHash` gets `newHash` in its place, the
// line's other bytes unchanged. False when no line does.
bool ReplacePasswordHash(UserFileLines& lines, const std::string& userName, const std::string& oldHash,
                         const std::string& newHash);
