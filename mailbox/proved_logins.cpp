/*
 * Remembers successful logins as keyed digests, each with its time of proof. Knows and Remember
 * both build their lookup key in EntryKey, so a hit needs the same three strings, the name in any
 * ASCII case. Before a new digest goes in, MakeRoom keeps the table within its limit.
 */
#include "mailbox/proved_logins.h"

#include <algorithm>
#include <cstdlib>
#include <cstdint>

#include "platform/ascii.h"

ProvedLogins::ProvedLogins() {
  // Without the library's random source there is no key to trust.
  if (sodium_init() < 0) std::abort();
  crypto_generichash_keygen(key_);
}

ProvedLogins::~ProvedLogins() { sodium_memzero(key_, sizeof key_); }

std::string ProvedLogins::EntryKey(const std::string& name, const std::string& password,
                                   const std::string& storedHash) const {
  crypto_generichash_state state;
  crypto_generichash_init(&state, key_, sizeof key_, crypto_generichash_BYTES);
  // Each field after its length, so no two triples hash the same text.
  for (const std::string& field : {platform::ToUpperAscii(name), password, storedHash}) {
    std::uint64_t size = field.size();
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&size), sizeof size);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(field.data()), field.size());
  }
  std::string out(crypto_generichash_BYTES, '\0');
  crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(out.data()), out.size());
  return out;
}

bool ProvedLogins::Knows(const std::string& name, const std::string& password, const std::string& storedHash,
                         Clock::time_point now) const {
  auto entry = proved_.find(EntryKey(name, password, storedHash));
  // An entry exactly five minutes old has expired, as in MakeRoom, and a hit does not extend its
  // time.
  return entry != proved_.end() && now - entry->second < kValidFor;
}

void ProvedLogins::Remember(const std::string& name, const std::string& password, const std::string& storedHash,
                            Clock::time_point now) {
  std::string key = EntryKey(name, password, storedHash);
  // Renewing a known key adds no entry, so a full table need not lose another one.
  if (proved_.find(key) == proved_.end()) MakeRoom(now);
  proved_[key] = now;
}

void ProvedLogins::MakeRoom(Clock::time_point now) {
  if (proved_.size() < kMaxEntries) return;
  std::erase_if(proved_, [now](const auto& entry) { return now - entry.second >= kValidFor; });
  if (proved_.size() < kMaxEntries) return;
  // Here all 1024 entries are still valid, so the table is not empty and min_element gives an
  // iterator that can be erased.
  auto oldest = std::min_element(proved_.begin(), proved_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
  proved_.erase(oldest);
}
