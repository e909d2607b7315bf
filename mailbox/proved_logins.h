// Credentials that proved right a short while ago. A browser sends WebMail's
// Basic credentials with every request, and each check of a strong hash
// costs tens of milliseconds on purpose, so a page view must not pay it
// again. No password is kept: an entry is a keyed hash (a random key of the
// process) of the name, the password and the stored hash, so a changed
// password or hash finds no entry. Window thread only.
#pragma once

#include <sodium.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

class ProvedLogins {
 public:
  using Clock = std::chrono::steady_clock;
  // A page view, a delete and the list after it come within this.
  static constexpr std::chrono::minutes kValidFor{5};
  // Far above the users of a small server at once; a flood of made-up
  // names cannot grow the table beyond it.
  static constexpr std::size_t kMaxEntries = 1024;

  ProvedLogins();
  ~ProvedLogins();
  ProvedLogins(const ProvedLogins&) = delete;
  ProvedLogins& operator=(const ProvedLogins&) = delete;

  bool Knows(const std::string& name, const std::string& password, const std::string& storedHash,
             Clock::time_point now) const;
  void Remember(const std::string& name, const std::string& password, const std::string& storedHash,
                Clock::time_point now);
  std::size_t Size() const { return proved_.size(); }

 private:
  std::string EntryKey(const std::string& name, const std::string& password, const std::string& storedHash) const;
  void MakeRoom(Clock::time_point now);

  unsigned char key_[crypto_generichash_KEYBYTES];
  std::unordered_map<std::string, Clock::time_point> proved_;  // entry key -> when proved
};
