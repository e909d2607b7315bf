// Tags under a key file of their own: the key is made once, privately, and
// a tag matches only its own message under its own key.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/message_tag.h"

#include "file_helpers.h"
#include "loop_helpers.h"

namespace {

using platform::TagKey;
using testing_support::ModeOf;
using testing_support::Put;
using testing_support::Slurp;

TEST(TagKey, KeyFileMadeOnFirstUsePrivateAndKept) {
  testing_support::ScopedTempDir dir;
  std::optional<TagKey> key = TagKey::Load("links.key");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(ModeOf("links.key"), 0600u);
  EXPECT_EQ(std::filesystem::file_size("links.key"), 32u);
  // Taken before the second Load, so a key rewritten by that call would show as a difference.
  const std::string stored = Slurp("links.key");
  std::string tag = key->Hex("3:BOB1.in");
  EXPECT_EQ(tag.size(), 64u);
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos) << tag;

  // Were the name matched by exact case, a second key file would be made and the tag below would
  // differ.
  std::optional<TagKey> again = TagKey::Load("LINKS.KEY");  // names match ignoring case
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Slurp("links.key"), stored) << "an existing key is never replaced";
  // The tag depends on nothing but key and message, so one made before a restart still matches
  // afterwards.
  EXPECT_EQ(again->Hex("3:BOB1.in"), tag);
  EXPECT_TRUE(again->Matches("3:BOB1.in", tag));
}

TEST(TagKey, MatchesOnlyItsOwnMessageAndKey) {
  testing_support::ScopedTempDir dir;
  std::optional<TagKey> key = TagKey::Load("a.key");
  std::optional<TagKey> other = TagKey::Load("b.key");
  ASSERT_TRUE(key && other);
  const std::string tag = key->Hex("3:BOB1.in");
  std::string upper = tag;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped = tag;
  // Picks a digit that surely differs: '0' becomes '1', anything else becomes '0'.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string message, hex;
    bool matches;
  } cases[] = {
      {"its own tag", "3:BOB1.in", tag, true},
      {"upper-case hex", "3:BOB1.in", upper, true},
      {"another message", "3:BOB2.in", tag, false},
      {"one digit changed", "3:BOB1.in", flipped, false},
      {"cut short", "3:BOB1.in", tag.substr(0, 63), false},
      {"one byte short", "3:BOB1.in", tag.substr(0, 62), false},
      {"too long", "3:BOB1.in", tag + "00", false},
      {"empty", "3:BOB1.in", "", false},
      {"not hex", "3:BOB1.in", std::string(64, 'g'), false},
      {"hex with blanks", "3:BOB1.in", tag.substr(0, 62) + " 0", false},
  };
  // Length is tested both ways: 63 digits leave half a byte, 62 make 31 whole bytes, 66 make 33.
  // The row with " 0" has the right 64 characters but a blank that a lenient number parser would
  // skip.
  for (const Case& c : cases) EXPECT_EQ(key->Matches(c.message, c.hex), c.matches) << c.what;
  EXPECT_FALSE(other->Matches("3:BOB1.in", tag)) << "another key";
}

TEST(TagKey, UnusableKeyFileGivesNoKey) {
  testing_support::ScopedTempDir dir;
  Put("short.key", "too short");
  // Nine bytes are not the 32 of a key. Load refuses and must not overwrite the file, since
  // replacing a key would void the tags made under it.
  EXPECT_FALSE(TagKey::Load("short.key").has_value());
  EXPECT_EQ(Slurp("short.key"), "too short") << "left as it is";
  std::filesystem::create_directory("folder.key");
  EXPECT_FALSE(TagKey::Load("folder.key").has_value());
}

}  // namespace
