// Stored password hashes: which stored texts a password opens, and the
// in-place edit that upgrades an account's line.
#include <gtest/gtest.h>

#include "core/account_tables.h"
#include "core/password_hash.h"
#include "core/user_file.h"

namespace {

TEST(PasswordHash, MatchesEitherFormAndNothingElse) {
  const std::string argon = MakePasswordHash("s3cret");
  const std::string legacy = HashPassword("s3cret");
  const std::string argonOfEmpty = MakePasswordHash("");
  struct Case {
    const char* label;
    std::string stored, password;
    bool matches;
  };
  const Case cases[] = {
      {"old form, right", legacy, "s3cret", true},
      {"old form, wrong", legacy, "s3cre", false},
      {"old form in upper case", "8395E5B8", "s3cret", false},
      {"Argon2id, right", argon, "s3cret", true},
      {"Argon2id, wrong", argon, "S3cret", false},
      {"Argon2id of the empty password", argonOfEmpty, "", true},
      {"empty password against a set one", argon, "", false},
      {"truncated Argon2id", argon.substr(0, argon.size() - 5), "s3cret", false},
      {"Argon2id prefix only", "$argon2id$", "s3cret", false},
      {"Argon2i, not id", "$argon2i$v=19$m=32768,t=3,p=1$AAAAAAAAAAAAAAAAAAAAAA$" + std::string(43, 'A'), "s3cret",
       false},
      {"garbage", "not a hash", "not a hash", false},
      {"empty stored hash", "", "", false},
      {"the stand-in of an unusable account", "00000000", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PasswordMatches(c.stored, c.password), c.matches) << c.label;
}

TEST(PasswordHash, NewHashesAreSaltedArgon2idOfTheStatedLength) {
  const std::string a = MakePasswordHash("pw"), b = MakePasswordHash("pw");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), NewPasswordHashLength());
  EXPECT_TRUE(IsStorableUserField(a)) << a;
  EXPECT_FALSE(IsLegacyPasswordHash(a));
  EXPECT_FALSE(NeedsNewPasswordHash(a));
  EXPECT_TRUE(IsLegacyPasswordHash(HashPassword("pw")));
  EXPECT_TRUE(NeedsNewPasswordHash(HashPassword("pw")));
  // Another cost than ours is replaced at the next login too.
  EXPECT_TRUE(NeedsNewPasswordHash("$argon2id$v=19$m=65536,t=2,p=1$" + a.substr(a.size() - 66)));
  EXPECT_FALSE(NeedsNewPasswordHash("garbage"));
}

// The new hash replaces the field in the lines of that account that still
// hold the old one; every other byte stays, and the loader reads the line.
TEST(PasswordHash, ReplaceTouchesOnlyTheHashOfLinesStillHoldingTheOldOne) {
  const std::string old = HashPassword("pw"), fresh = MakePasswordHash("pw");
  UserFileLines lines;
  for (const char* text : {"'bob';'", "'BOB';'", "'bobby';'", "'bob';'0badbeef';'T';'", "just a note"}) {
    std::string line = text;
    if (line.ends_with(";'")) line += old + "';'TO';'a comment'";
    if (line.ends_with("'T';'")) line += "x'";
    lines.push_back({line, ParseUserLine(line)});
  }
  UserFileLines before = lines;
  ASSERT_TRUE(ReplacePasswordHash(lines, "Bob", old, fresh));
  EXPECT_EQ(lines[0].text, "'bob';'" + fresh + "';'TO';'a comment'");
  EXPECT_EQ(lines[1].text, "'BOB';'" + fresh + "';'TO';'a comment'");
  EXPECT_EQ(lines[1].account->passwordHash, fresh);
  for (std::size_t i : {2u, 3u, 4u}) EXPECT_EQ(lines[i].text, before[i].text) << i;
  std::optional<UserRecord> loaded = ParseUserLine(lines[0].text);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->passwordHash, fresh);
  EXPECT_EQ(loaded->comment, "a comment");
  // A second upgrade finds the old hash no more.
  EXPECT_FALSE(ReplacePasswordHash(lines, "bob", old, MakePasswordHash("pw")));
}

}  // namespace
