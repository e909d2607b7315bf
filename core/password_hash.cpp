// Stored password hashes: Argon2id strings made and checked by libsodium,
// the old checksum form still read, and its upgrade after a login.
#include "core/password_hash.h"

#include <sodium.h>

#include <cstdlib>
#include <memory>

#include "core/account_tables.h"
#include "core/user_file.h"
#include "platform/ascii.h"

namespace {

// Argon2id at t=3 passes over 32 MiB: about 70 ms a hash on the machines we
// measured (README), and 32 MiB held per check while it runs, which a small
// server's burst of logins can bear with the checks bounded by their pool.
constexpr unsigned long long kOpsLimit = 3;
constexpr std::size_t kMemLimit = std::size_t{32} << 20;

constexpr char kArgon2idPrefix[] = "$argon2id$";

void InitSodium() {
  // Thread-safe and idempotent, but once is enough; a library that cannot
  // start leaves no hash to make or check, which no caller can go on without.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

bool IsArgon2idHash(const std::string& storedHash) { return storedHash.rfind(kArgon2idPrefix, 0) == 0; }

bool IsLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string MakePasswordHash(const std::string& password) {
  InitSodium();
  char out[crypto_pwhash_STRBYTES];
  // Fails only when the memory cost cannot be had: the environment, not the
  // password, and a stored account without a hash would be worse.
  if (crypto_pwhash_str(out, password.data(), password.size(), kOpsLimit, kMemLimit) != 0) std::abort();
  return out;
}

bool PasswordMatches(const std::string& storedHash, const std::string& password) {
  if (IsLegacyPasswordHash(storedHash)) return HashPassword(password) == storedHash;
  if (!IsArgon2idHash(storedHash)) return false;
  InitSodium();
  // The library reads a C string up to its NUL; one inside the field would
  // make it check a shorter text than the one stored.
  if (storedHash.find('\0') != std::string::npos) return false;
  return crypto_pwhash_str_verify(storedHash.c_str(), password.data(), password.size()) == 0;
}

bool IsLegacyPasswordHash(const std::string& storedHash) {
  if (storedHash.size() != 8) return false;
  for (char c : storedHash) {
    if (!IsLowerHexDigit(c)) return false;
  }
  return true;
}

bool NeedsNewPasswordHash(const std::string& storedHash) {
  if (IsLegacyPasswordHash(storedHash)) return true;
  if (!IsArgon2idHash(storedHash) || storedHash.find('\0') != std::string::npos) return false;
  InitSodium();
  return crypto_pwhash_str_needs_rehash(storedHash.c_str(), kOpsLimit, kMemLimit) == 1;
}

std::size_t NewPasswordHashLength() {
  // "$argon2id$v=19$m=<KiB>,t=<passes>,p=1$<salt>$<hash>", salt and hash in
  // unpadded base64 (16 and 32 bytes).
  std::string limits = "$argon2id$v=19$m=" + std::to_string(kMemLimit / 1024) + ",t=" + std::to_string(kOpsLimit) +
                       ",p=1$";
  return limits.size() + 22 + 1 + 43;
}

namespace {

// Where the second field's text lies in a line: the loader splits at ';',
// CR and LF, skips empty tokens and drops each token's enclosing quotes.
bool FindHashField(const std::string& line, std::size_t& begin, std::size_t& end) {
  const char* separators = ";\r\n";
  std::size_t pos = 0;
  for (int token = 0; token < 2; ++token) {
    begin = line.find_first_not_of(separators, pos);
    if (begin == std::string::npos) return false;
    end = line.find_first_of(separators, begin);
    if (end == std::string::npos) end = line.size();
    pos = end;
  }
  if (end - begin < 2) return false;
  ++begin;
  --end;
  return true;
}

}  // namespace

bool ReplacePasswordHash(UserFileLines& lines, const std::string& userName, const std::string& oldHash,
                         const std::string& newHash) {
  bool replaced = false;
  for (UserFileLine& line : lines) {
    if (!line.account || !platform::EqualsIgnoreCase(line.account->userName, userName) ||
        line.account->passwordHash != oldHash) {
      continue;
    }
    std::size_t begin = 0, end = 0;
    if (!FindHashField(line.text, begin, end)) continue;
    line.text.replace(begin, end - begin, newHash);
    line.account->passwordHash = newHash;
    replaced = true;
  }
  return replaced;
}

void UpgradePasswordHash(ServerContext& server, const std::string& userName, const std::string& storedHash,
                         const std::string& password) {
  if (!NeedsNewPasswordHash(storedHash)) return;
  server.HashNewPassword(password, [&server, userName, storedHash](std::string newHash) {
    server.ChangeUserFile(
        [userName, storedHash, newHash](UserFileLines& lines) {
          return ReplacePasswordHash(lines, userName, storedHash, newHash);
        },
        [&server, userName, storedHash, newHash](UserFileEditResult result) {
          // Unchanged: the line changed meanwhile (a new password, a
          // deletion, another login's upgrade); Failed is logged already.
          if (result == UserFileEditResult::Refused) {
            server.LogMessage("Password hash of " + userName + " kept in its old form: its line would be too long");
          }
          if (result != UserFileEditResult::Written) return;
          for (UserRecord& user : server.EditableUsers()) {
            if (platform::EqualsIgnoreCase(user.userName, userName) && user.passwordHash == storedHash) {
              user.passwordHash = newHash;
            }
          }
          server.LogMessage("Password hash of " + userName + " upgraded");
        });
  });
}

void CheckLoginPassword(ServerContext& server, const std::shared_ptr<CClientSocket>& socket, const std::string& peer,
                        const std::string& userName, const std::string& storedHash, std::string password,
                        std::function<void(int index, bool matches)> then) {
  server.Logins().Hold(peer);
  // The password waits for the answer only when an upgrade needs it.
  std::string kept = NeedsNewPasswordHash(storedHash) ? password : std::string();
  server.CheckPassword(storedHash, std::move(password),
                       [&server, weak = std::weak_ptr<CClientSocket>(socket), peer, userName, storedHash,
                        kept = std::make_shared<std::string>(std::move(kept)), then = std::move(then)](bool matches) {
                         // Before the failure, if any, is counted.
                         server.Logins().Settle(peer);
                         if (matches) UpgradePasswordHash(server, userName, storedHash, *kept);
                         sodium_memzero(kept->data(), kept->size());
                         std::shared_ptr<CClientSocket> open = weak.lock();
                         int index = open ? server.FindConnection(open.get()) : -1;
                         if (index >= 0) then(index, matches);
                       });
}
