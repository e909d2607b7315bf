// Account, served-host and alias files: the stored line format with its
// text-mode line ends, the loader's reading rules, safe folder names, the
// password hash, and forward.ctl.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "reception/accounts.h"

#include "file_helpers.h"
#include "loop_helpers.h"

namespace {

using testing_support::ModeOf;
using testing_support::Put;
using testing_support::ScopedTempDir;
using testing_support::Slurp;

// Each test runs in a fresh server folder and collects the log texts.
class AccountsTest : public ::testing::Test {
 protected:
  // Empties the log but not the tables, so a test can plant stale entries and see that loading
  // replaces them. The log afterwards holds this load's texts alone.
  void Load() {
    log_.clear();
    LoadAccounts(users_, domains_, [this](const std::string& text) { log_.push_back(text); });
  }
  bool LogHas(const std::string& part) const {
    for (const std::string& line : log_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Declared first, so the process is in the fresh folder before the other members exist; the
  // relative names such as popusers.ini and mail/bob resolve there.
  ScopedTempDir dir_;
  UserTable users_;
  DomainTable domains_;
  std::vector<std::string> log_;
};

TEST_F(AccountsTest, StoredLineWithCrCrLfLoadsAndGetsItsMailbox) {
  std::string hash = HashPassword("secret");
  Put("popusers.ini", "'bob';'" + hash + "';'TO';''\r\r\n");
  Put("domain.ini", "example.org\r\n");
  // A record lists flags, name, hash, comment, while the file stores name, hash, flags, comment.
  // Both planted entries must be gone after the load.
  users_.push_back(UserRecord{"X", "STALE", "", ""});
  domains_.push_back("stale.example");
  Load();

  ASSERT_EQ(users_.size(), 1u);
  // Names are upper-cased in memory, yet the mailbox folder checked below is the lower-case
  // mail/bob.
  EXPECT_EQ(users_[0].userName, "BOB");
  EXPECT_EQ(users_[0].passwordHash, hash);
  EXPECT_EQ(users_[0].flags, "TO");
  EXPECT_EQ(users_[0].comment, "");
  EXPECT_EQ(domains_, DomainTable{"example.org"});
  // This mailbox exists whatever the account file says: the empty-file and missing-file tests
  // expect it too.
  EXPECT_TRUE(platform::IsFolder("mail/unknown"));
  EXPECT_TRUE(platform::IsFolder("mail/bob"));
  EXPECT_TRUE(log_.empty());
}

// An empty file is a valid state and stays silent, unlike a missing one, which is logged.
TEST_F(AccountsTest, EmptyFileMeansNoAccountsAndNoComplaint) {
  Put("popusers.ini", "");
  Put("domain.ini", "");
  Load();
  EXPECT_TRUE(users_.empty());
  EXPECT_TRUE(domains_.empty());
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(platform::IsFolder("mail/unknown"));
}

TEST_F(AccountsTest, MissingFilesAreLoggedAndLoadingGoesOn) {
  Load();
  EXPECT_TRUE(users_.empty());
  EXPECT_TRUE(domains_.empty());
  // The order matters: the user file fails first, and domain.ini is still tried afterwards. Each
  // failure gives one log text.
  EXPECT_EQ(log_, (std::vector<std::string>{"打开用户文件失败!", "打开 domain.ini 文件失败!"}));
  EXPECT_TRUE(platform::IsFolder("mail/unknown"));
}

// Both files follow the rule. The unfinished 'bob' line yields no record, and b.example is dropped
// although its text is complete.
TEST_F(AccountsTest, LastLineWithoutLineEndIsNotLoaded) {
  Put("popusers.ini", "'ann';'h1';'';''\r\r\n'bob';'h2';'';''");
  Put("domain.ini", "a.example\r\nb.example");
  Load();
  ASSERT_EQ(users_.size(), 1u);
  EXPECT_EQ(users_[0].userName, "ANN");
  EXPECT_EQ(domains_, DomainTable{"a.example"});
  EXPECT_FALSE(platform::FileExists("mail/bob"));
}

TEST_F(AccountsTest, ShortLinesAreSkippedAndTheNextOnesLoad) {
  Put("popusers.ini",
      "\r\r\n"
      "'ann';'h1';'T'\r\r\n"  // hand edit with three fields
      "'bob';'h2';'';'x';'extra'\r\r\n"
      "'c';'';'O';'comment here'\r\r\n");
  Load();
  // A line needs four fields. The blank line and the three-field 'ann' line fall short and are
  // passed over without ending the load.
  ASSERT_EQ(users_.size(), 2u);
  EXPECT_EQ(users_[0].userName, "BOB");
  // The fourth field is the comment; the fifth, 'extra', is ignored rather than making the line
  // invalid.
  EXPECT_EQ(users_[0].comment, "x");
  // '' is a token of its own; only a missing token shortens the line.
  EXPECT_EQ(users_[1].userName, "C");
  EXPECT_EQ(users_[1].passwordHash, "");
  EXPECT_EQ(users_[1].comment, "comment here");
}

// The names would climb out of the mail folder, nest inside it or carry control bytes. One bad
// line costs only itself: 'ok', the last line, still loads.
TEST_F(AccountsTest, NamesThatAreNoPlainFolderAreSkippedWithoutTheirHash) {
  Put("popusers.ini",
      "'..';'hash1';'';''\r\r\n"
      "'a/b';'hash2';'';''\r\r\n"
      "'..\\x';'hash3';'';''\r\r\n"
      "'e\x1b[2J';'hash4';'';''\r\r\n"
      "'ok';'hash5';'';''\r\r\n");
  Load();
  ASSERT_EQ(users_.size(), 1u);
  EXPECT_EQ(users_[0].userName, "OK");
  EXPECT_TRUE(LogHas("Account name not usable as a folder, skipped: A/B"));  // upper-cased as loaded
  EXPECT_TRUE(LogHas("skipped: ..\\X"));
  EXPECT_TRUE(LogHas("skipped: E?[2J"));  // no raw control bytes in the log
  // The log may name the account but must not show its stored hash, so no text may contain any
  // part of the rejected lines' second field.
  for (const std::string& line : log_) EXPECT_EQ(line.find("hash"), std::string::npos) << line;
  EXPECT_FALSE(platform::FileExists("a"));
}

TEST_F(AccountsTest, ServedHostsCompareIgnoringCase) {
  Put("popusers.ini", "");
  Put("domain.ini", "example.org\r\nmail.example.org\r\n");
  Load();
  EXPECT_EQ(domains_, (DomainTable{"example.org", "mail.example.org"}));
  EXPECT_TRUE(IsServedHostIn(domains_, "example.org"));
  EXPECT_TRUE(IsServedHostIn(domains_, "mail.example.org"));
  EXPECT_TRUE(IsServedHostIn(domains_, "EXAMPLE.ORG"));
  // Apart from case the match is exact: a trailing dot is not stripped, and a listed domain does
  // not cover its subdomains.
  EXPECT_FALSE(IsServedHostIn(domains_, "example.org."));
  EXPECT_FALSE(IsServedHostIn(domains_, "other.example.org"));
}

// The two lookups treat repeated names differently: FindUserIn stops at the first record,
// UserHasFlagIn considers all of them. Here DAVE has no flags in his first record and O in his
// second, so the lookup gives h3 while the flag test is true.
TEST(AccountsLookup, FindAndFlagsCompareNamesIgnoringCaseAndLettersExactly) {
  UserTable users{{"TO", "BOB", "h1", ""}, {"to", "CAROL", "h2", ""}, {"", "DAVE", "h3", ""}, {"O", "DAVE", "h4", ""}};
  ASSERT_NE(FindUserIn(users, "bob"), nullptr);
  EXPECT_EQ(FindUserIn(users, "bob")->passwordHash, "h1");
  EXPECT_EQ(FindUserIn(users, "dave")->passwordHash, "h3");  // the first record
  // The whole name must match; a prefix of BOB is not enough.
  EXPECT_EQ(FindUserIn(users, "bo"), nullptr);

  EXPECT_TRUE(UserHasFlagIn(users, "bob", 'O'));
  EXPECT_FALSE(UserHasFlagIn(users, "carol", 'O'));
  EXPECT_FALSE(UserHasFlagIn(users, "bob", 'o'));
  EXPECT_TRUE(UserHasFlagIn(users, "Dave", 'O'));  // a later record of the name counts
  EXPECT_FALSE(UserHasFlagIn(users, "nobody", 'O'));
}

TEST_F(AccountsTest, WriteUserFileStoresExactBytesPrivatelyAndReloads) {
  Put("popusers.ini", "'old';'x';'';''\r\r\n");
  UserTable users{{"TO", "alice", "0123abcd", ""}, {"", "BOB", "ffffffff", "a note"}};
  ASSERT_TRUE(WriteUserFile(users));
  // Names are written as given, so alice stays lower-case here and becomes ALICE only on the
  // reload. The old account is gone, because the table replaces the whole file.
  EXPECT_EQ(Slurp("popusers.ini"), "'alice';'0123abcd';'TO';''\r\r\n'BOB';'ffffffff';'';'a note'\r\r\n");
  // The file holds password hashes, so only its owner may read or write it.
  EXPECT_EQ(ModeOf("popusers.ini"), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(platform::ListFiles(".", "*"), std::vector<std::string>{"popusers.ini"});

  Load();
  ASSERT_EQ(users_.size(), 2u);
  EXPECT_EQ(users_[0].userName, "ALICE");
  EXPECT_EQ(users_[0].flags, "TO");
  EXPECT_EQ(users_[1].comment, "a note");
  EXPECT_TRUE(platform::IsFolder("mail/alice"));

  // An empty table is a successful write that leaves an empty file, which later loads without a
  // complaint.
  ASSERT_TRUE(WriteUserFile({}));
  EXPECT_EQ(Slurp("popusers.ini"), "");
}

// The loader takes a line in pieces of at most 254 characters: a record
// whose line is longer would come back cut, so it is refused, and nothing
// is written.
TEST_F(AccountsTest, WriteUserFileRefusesARecordTheLoaderWouldCut) {
  Put("popusers.ini", "'old';'x';'';''\r\r\n");
  // Quoted, the fields take 3, 10, 2 and 234 characters, and three semicolons make 252. The two
  // left of the 254 go to the line end.
  UserRecord fits{"", "A", "00000000", std::string(232, 'c')};  // a line of 254 characters
  UserRecord over = fits;
  over.comment += 'c';
  EXPECT_TRUE(IsStorableUserRecord(fits));
  EXPECT_FALSE(IsStorableUserRecord(over));
  // The same rule tells the command line how long name and flags may be.
  EXPECT_EQ(UserLineRoom(fits), 0u);
  // Room stops at 0 instead of going below it, so 0 fits both a full line and one already too
  // long; IsStorableUserRecord tells them apart.
  EXPECT_EQ(UserLineRoom(over), 0u);
  // With name, flags and comment empty, quotes, semicolons and hash take 19 characters and the
  // line end 2, so 254 - 21 = 233 remain.
  EXPECT_EQ(UserLineRoom(UserRecord{"", "", "00000000", ""}), 233u);
  // One bad record refuses the whole table, even though the other could be stored, as the write of
  // it alone shows below.
  EXPECT_FALSE(WriteUserFile({fits, over}));
  EXPECT_EQ(Slurp("popusers.ini"), "'old';'x';'';''\r\r\n");
  ASSERT_TRUE(WriteUserFile({fits}));
  Load();
  ASSERT_EQ(users_.size(), 1u);
  EXPECT_EQ(users_[0].comment, fits.comment);
}

// Returning true makes the named operation fail. Other operations go ahead, so the rewrite gets as
// far as the rename.
bool RefuseRename(const char* op, const std::string&) { return std::string(op) == "rename"; }

TEST_F(AccountsTest, FailedRewriteLeavesTheFileAndNoTemporary) {
  Put("popusers.ini", "'old';'x';'';''\r\r\n");
  platform::SetFileFaultHook(RefuseRename);
  bool written = WriteUserFile({{"", "NEW", "y", ""}});
  // The hook outlives the call, so it is removed before any check and cannot affect later file
  // work.
  platform::SetFileFaultHook(nullptr);
  EXPECT_FALSE(written);
  EXPECT_EQ(Slurp("popusers.ini"), "'old';'x';'';''\r\r\n");
  EXPECT_EQ(platform::ListFiles(".", "*"), std::vector<std::string>{"popusers.ini"});
}

// The two rules are independent. A folder name must not be empty, a dot name, or contain
// separators or control characters; a stored field must not contain what would break the line
// format. So "a;b" is a usable folder but not storable, and "a/b" is the reverse.
TEST(AccountsNames, PlainFolderNamesAndStorableFields) {
  struct Case {
    std::string text;
    bool plain;
    bool storable;
  };
  // The explicit length keeps the zero byte inside the string; a plain literal would end at "a".
  // Three dots pass because only "." and ".." have a special meaning as folders.
  const Case cases[] = {
      {"bob", true, true},    {"Bob.Smith-1_x", true, true},
      {"...", true, true},    {"张三", true, true},  // UTF-8 bytes are not control characters
      {"", false, true},      {".", false, true},
      {"..", false, true},    {"a/b", false, true},
      {"a\\b", false, true},  {std::string("a\0b", 3), false, false},
      {"a\tb", false, true},  {"a\x1f", false, true},
      {"a\x7f", false, true}, {"a;b", true, false},
      {"a\rb", false, false}, {"a\nb", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPlainFolderName(c.text), c.plain) << testing::PrintToString(c.text);
    EXPECT_EQ(IsStorableUserField(c.text), c.storable) << testing::PrintToString(c.text);
  }
}

// The reflected CRC-32 computed bit by bit, without a table.
std::uint32_t BitwiseCrc(const std::string& text, std::uint32_t start) {
  // The start value is a parameter so that tests can compare the variant used here with the common
  // one.
  std::uint32_t reg = start;
  // Unsigned bytes matter: a sign-extended UTF-8 byte would also change the upper 24 bits of the
  // register.
  for (unsigned char byte : text) {
    reg ^= byte;
    // The low bit decides each step. A register of 1 shifts to 0 and becomes 0xEDB88320; a
    // register of 2 just shifts to 1.
    for (int bit = 0; bit < 8; ++bit) reg = (reg >> 1) ^ ((reg & 1u) ? 0xEDB88320u : 0u);
  }
  // The final inversion means empty text returns the inverted start value, for example 5 for
  // 0xFFFFFFFA.
  return ~reg;
}

std::string Hex8(std::uint32_t value) {
  // Eight digits and the terminating zero. The padding keeps leading zeros, as in 09c6af95.
  char out[9];
  std::snprintf(out, sizeof out, "%08x", value);
  return out;
}

// Hex output never contains a quote, semicolon or line end, so a password with such characters
// still gives a storable field.
TEST(HashPassword, EightLowerCaseHexDigitsForEveryPassword) {
  const std::string passwords[] = {"", "a", "secret", "Pass word;with'quotes", "密码", std::string(300, 'x')};
  for (const std::string& password : passwords) {
    std::string hash = HashPassword(password);
    ASSERT_EQ(hash.size(), 8u) << password;
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << hash;
    // Equal passwords give equal hashes, which is what lets a login be checked by hashing again
    // and comparing.
    EXPECT_EQ(hash, HashPassword(password));
  }
}

TEST(HashPassword, DiffersBetweenPasswords) {
  EXPECT_NE(HashPassword("secret"), HashPassword("Secret"));
  EXPECT_NE(HashPassword("secret"), HashPassword("secret "));
  EXPECT_NE(HashPassword(""), HashPassword("a"));
}

TEST(HashPassword, IsTheCrcVariantOverPrefixPasswordAndSuffix) {
  // The expected value comes from the bitwise code above, so an error in the tested calculation is
  // not repeated here.
  EXPECT_EQ(HashPassword("secret"), Hex8(BitwiseCrc(std::string(kHashPrefix) + "secret" + kHashSuffix, 0xFFFFFFFAu)));
  EXPECT_EQ(HashPassword(""), Hex8(BitwiseCrc(std::string(kHashPrefix) + kHashSuffix, 0xFFFFFFFAu)));
  // Not the common start value, whose hashes would not match stored ones.
  EXPECT_NE(HashPassword("secret"), Hex8(BitwiseCrc(std::string(kHashPrefix) + "secret" + kHashSuffix, 0xFFFFFFFFu)));
}

// Literal values: every stored hash depends on the fixed texts and the start
// value, so a change of any of them must fail here, not lock users out.
TEST(HashPassword, KnownAnswers) {
  struct Case {
    std::string password, hash;
  } cases[] = {
      {"secret", "139ef2df"},
      {"s3cret", "8395e5b8"},
      {"", "09c6af95"},
      {"a longer pass phrase with spaces", "2f8addfb"},
      {std::string(241, 'x'), "2397a624"},
      {std::string(300, 'x'), "2397a624"},
  };
  // The entries of 241 and 300 letters share one value because the surplus is cut before hashing.
  for (const Case& c : cases) EXPECT_EQ(HashPassword(c.password), c.hash) << c.password;
}

TEST(HashPassword, OnlyTheFirst241CharactersCount) {
  std::string base(241, 'p');
  EXPECT_EQ(HashPassword(base), HashPassword(base + "tail"));
  // Together with the check above this fixes the limit exactly: the 241st character still counts,
  // the 242nd does not.
  EXPECT_NE(HashPassword(base.substr(0, 240)), HashPassword(base));
  // Only the password is cut; the suffix still follows it.
  EXPECT_EQ(HashPassword(base), Hex8(BitwiseCrc(std::string(kHashPrefix) + base + kHashSuffix, 0xFFFFFFFAu)));
}

class AliasFileTest : public ::testing::Test {
 protected:
  // Leaves the entries alone, so a planted stale one shows whether the reader replaces the list.
  bool Read() {
    log_.clear();
    return ReadAliasFile(entries_, [this](const std::string& text) { log_.push_back(text); });
  }
  // Flattens the entries in file order, so one comparison covers spelling, order and duplicates.
  std::vector<std::string> Pairs() const {
    std::vector<std::string> pairs;
    for (const AliasEntry& e : entries_) pairs.push_back(e.alias + ">" + e.target);
    return pairs;
  }

  ScopedTempDir dir_;
  std::vector<AliasEntry> entries_;
  std::vector<std::string> log_;
};

TEST_F(AliasFileTest, ReadsEveryLineWithAliasAndTarget) {
  Put("forward.ctl",
      "ab\r\n"  // read as "ab\n": three characters, too short
      "sales bob\r\n"
      "Sales  bob\r\r\n"
      "SALES\tbob extra words\r\n"
      "x y\r\n"
      "lonely\r\n"
      "   \r\n"
      "last carol");  // no line end: never read
  entries_.push_back({"stale", "stale"});
  ASSERT_TRUE(Read());
  // Spaces and tabs both separate, and words after the second are ignored. Aliases keep their
  // spelling and repeats are kept. "x y" just passes the length rule, since with its newline it
  // has four characters. Lines lacking a target are skipped silently.
  EXPECT_EQ(Pairs(), (std::vector<std::string>{"sales>bob", "Sales>bob", "SALES>bob", "x>y"}));
  EXPECT_TRUE(log_.empty());
}

TEST_F(AliasFileTest, TargetsThatAreNoPlainFolderAreSkippedAndLogged) {
  Put("forward.ctl", "up ../x\r\nsub a/b\r\nback a\\b\r\nok bob\r\n");
  // Skipped targets do not make the read fail; false is kept for a file that cannot be opened.
  ASSERT_TRUE(Read());
  EXPECT_EQ(Pairs(), std::vector<std::string>{"ok>bob"});
  ASSERT_EQ(log_.size(), 3u);
  EXPECT_EQ(log_[0], "Alias target not usable as a folder, skipped: ../x");
  EXPECT_NE(log_[1].find("a/b"), std::string::npos);
}

// Unlike LoadAccounts, the reader logs nothing about a missing file and leaves the report to its
// caller through the return value.
TEST_F(AliasFileTest, MissingFileIsFalse) {
  entries_.push_back({"stale", "stale"});
  EXPECT_FALSE(Read());
  EXPECT_TRUE(log_.empty());
}

}  // namespace
