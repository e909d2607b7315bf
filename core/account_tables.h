// The account and served-host tables every service reads, the password hash
// that every stored password and login check uses, and the rule for names
// that become mailbox folders.
#pragma once

#include <string>
#include <vector>

struct UserRecord {
  std::string flags;         // rights letters: T console login, O operator commands
  std::string userName;      // upper case once loaded from the file
  std::string passwordHash;  // HashPassword of the password
  std::string comment;
};

using UserTable = std::vector<UserRecord>;
using DomainTable = std::vector<std::string>;

// The fixed texts HashPassword wraps around a password. Changing either makes
// every stored hash unusable, so they stay as they are across builds.
inline constexpr char kHashPrefix[] = "Lk#7pQ2w";
inline constexpr char kHashSuffix[] = "x9!Rm4";
static_assert(sizeof kHashPrefix == 8 + 1 && sizeof kHashSuffix == 6 + 1);

// 8 lower-case hexadecimal digits: a CRC-32 variant over the password
// wrapped in the build's fixed prefix and suffix.
std::string HashPassword(const std::string& password);

// A name that may become one component of a path: not empty, not "." or
// "..", and no '/', '\', NUL or other control character.
bool IsPlainFolderName(const std::string& name);

const UserRecord* FindUserIn(const UserTable& users, const std::string& name);
bool IsServedHostIn(const DomainTable& domains, const std::string& host);
bool UserHasFlagIn(const UserTable& users, const std::string& name, char letter);
