// Settings file: reading, line-preserving rewrites, hand edits, sealed secrets.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/paths.h"
#include "platform/secret_box.h"
#include "platform/settings_store.h"

#include "file_helpers.h"
#include "loop_helpers.h"

namespace {

using platform::CreateSettingsKey;
using platform::ReadSetting;
using platform::SettingsKeyExists;
using platform::WriteSetting;

constexpr const char* kKey = "Software\\Larkpost";

using testing_support::ModeOf;
using testing_support::Put;
using testing_support::Slurp;

// Each test runs in a fresh folder: the server works relative to its
// current folder, and the settings and key files live there.
class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetSettingsFile("registry.ini");
    platform::SetSecretKeyFile("registry.key");
  }
  void TearDown() override { platform::SetFileFaultHook(nullptr); }
  std::vector<std::string> FolderNames() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  testing_support::ScopedTempDir dir_;  // the current folder for the test
  const std::string& folder_ = dir_.path();
};

TEST_F(SettingsStoreTest, MissingFileSectionOrValueReadsEmpty) {
  EXPECT_EQ(ReadSetting(kKey, "Pop3Port"), "");
  EXPECT_FALSE(SettingsKeyExists(kKey));
  Put("registry.ini", "[Software\\Larkpost]\nPop3Port=110\n[Other]\nSmtpPort=25\n");
  EXPECT_TRUE(SettingsKeyExists(kKey));
  EXPECT_FALSE(SettingsKeyExists("Software\\Larkpost\\Sub"));
  EXPECT_EQ(ReadSetting("Software\\Missing", "Pop3Port"), "");
  EXPECT_EQ(ReadSetting(kKey, "SmtpPort"), "");  // belongs to another section
  EXPECT_EQ(ReadSetting(kKey, "Missing"), "");
}

TEST_F(SettingsStoreTest, ParsesLinesAsStored) {
  struct Case {
    const char* file;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"[Software\\Larkpost]\nPop3Port=110\n", "POP3PORT", "110"},
      {"[SOFTWARE\\larkpost]\nPop3Port=110\n", "pop3port", "110"},
      {"[Software\\Larkpost]\nGreeting=  hello  \t\n", "Greeting", "  hello  \t"},
      {"[Software\\Larkpost]\nFormula=a=b=c", "Formula", "a=b=c"},
      {"[Software\\Larkpost]\r\nPop3Port=110\r\n", "Pop3Port", "110"},
      {"[Software\\Larkpost]\nPop3Port=110\r\r\n", "Pop3Port", "110\r"},  // only one CR is a line end
      {"[Software\\Larkpost]\n  Pop3Port \t=110\n", "Pop3Port", "110"},
      {"[Software\\Larkpost]\nPop3Port=1\npop3port=2\n", "Pop3Port", "1"},
      {"[Software\\Larkpost]\n;Pop3Port=1\nPop3Port=2\n", "Pop3Port", "2"},
      {"Pop3Port=0\n[Software\\Larkpost]\n", "Pop3Port", ""},  // before any section
      {"[Software\\Larkpost]\nPop3Port=\n", "Pop3Port", ""},
  };
  for (const Case& c : cases) {
    Put("registry.ini", c.file);
    EXPECT_EQ(ReadSetting(kKey, c.name), c.want) << c.file;
  }
}

TEST_F(SettingsStoreTest, WriteKeepsEveryOtherLineByteForByte) {
  const std::string before =
      "; hand-written header\r\n"
      "\n"
      "[Other]\n"
      "Pop3Port=1\n"
      "[software\\LARKPOST]\n"
      "junk line without equals\n"
      "Pop3Port=110  \n"
      "; trailing comment\r\n"
      "pop3port=999\n"
      "SmtpPort=25\r\n"
      "\n"
      "; last comment\n"
      "[Third]\n"
      "X=y";
  Put("registry.ini", before);

  WriteSetting(kKey, "POP3PORT", "1110");      // replaces the first, keeps its spelling
  WriteSetting(kKey, "NewValue", " spaced ");  // after the section's last value line
  const std::string after =
      "; hand-written header\r\n"
      "\n"
      "[Other]\n"
      "Pop3Port=1\n"
      "[software\\LARKPOST]\n"
      "junk line without equals\n"
      "Pop3Port=1110\n"
      "; trailing comment\r\n"
      "pop3port=999\n"
      "SmtpPort=25\r\n"
      "NewValue= spaced \r\n"
      "\n"
      "; last comment\n"
      "[Third]\n"
      "X=y";
  EXPECT_EQ(Slurp("registry.ini"), after);
  EXPECT_EQ(ReadSetting(kKey, "Pop3Port"), "1110");
  EXPECT_EQ(ReadSetting(kKey, "newvalue"), " spaced ");
  EXPECT_EQ(ReadSetting("Other", "Pop3Port"), "1");

  // A section that ends the file without a line end still gets its value.
  WriteSetting("Third", "Z", "1");
  EXPECT_EQ(Slurp("registry.ini"), after + "\nZ=1\n");
  // A section with no values takes the new value right after its header.
  Put("registry.ini", "[Software\\Larkpost]\n; none yet\n");
  WriteSetting(kKey, "A", "1");
  EXPECT_EQ(Slurp("registry.ini"), "[Software\\Larkpost]\nA=1\n; none yet\n");
}

TEST_F(SettingsStoreTest, WriteNeverCreatesTheSection) {
  WriteSetting(kKey, "Pop3Port", "110");
  EXPECT_FALSE(std::filesystem::exists("registry.ini"));
  Put("registry.ini", "[Other]\nA=1\n");
  WriteSetting(kKey, "Pop3Port", "110");
  EXPECT_EQ(Slurp("registry.ini"), "[Other]\nA=1\n");
  EXPECT_EQ(ReadSetting(kKey, "Pop3Port"), "");
}

TEST_F(SettingsStoreTest, TextsThatWouldSplitTheLineAreRefused) {
  const std::string file = "[Software\\Larkpost]\nGreeting=hi\n";
  Put("registry.ini", file);
  for (const std::string& bad :
       {std::string("a\rb"), std::string("a\nInjected=1"), std::string("a\0b", 3), std::string("\r\n")}) {
    WriteSetting(kKey, "Greeting", bad);
    WriteSetting(kKey, "Other", bad);
  }
  WriteSetting(kKey, "Bad=Name", "x");
  EXPECT_EQ(Slurp("registry.ini"), file);
}

TEST_F(SettingsStoreTest, WritesTellWhetherTheValueIsStored) {
  EXPECT_FALSE(WriteSetting(kKey, "Pop3Port", "110"));  // no file
  EXPECT_TRUE(CreateSettingsKey(kKey));
  EXPECT_TRUE(CreateSettingsKey("SOFTWARE\\LARKPOST"));  // already there
  EXPECT_FALSE(CreateSettingsKey("Bad\nKey"));
  struct Case {
    const char *key, *name, *text;
    bool stored;
  };
  const Case cases[] = {
      {kKey, "Pop3Port", "110", true},   {kKey, "POP3PORT", "110", true},  // unchanged counts as stored
      {kKey, "Pop3Port", "111", true},   {"Software\\Missing", "Pop3Port", "110", false},
      {kKey, "Pop3Port", "1\n2", false}, {kKey, "Bad=Name", "x", false},
      {kKey, " ", "x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(WriteSetting(c.key, c.name, c.text), c.stored) << c.name << "=" << c.text;
  EXPECT_EQ(Slurp("registry.ini"), "[Software\\Larkpost]\nPop3Port=111\n");
}

bool FailRename(const char* op, const std::string&) { return std::string(op) == "rename"; }
bool FailKeySync(const char* op, const std::string& path) {
  return std::string(op) == "sync" && path.ends_with("registry.key");
}

TEST_F(SettingsStoreTest, FailedRewritesSayFalseAndLeaveTheFile) {
  const std::string file = "[Software\\Larkpost]\nPop3Port=110\n";
  Put("registry.ini", file);
  platform::SetFileFaultHook(FailRename);
  EXPECT_FALSE(WriteSetting(kKey, "Pop3Port", "111"));
  EXPECT_FALSE(WriteSetting(kKey, "SmtpPort", "25"));
  EXPECT_FALSE(CreateSettingsKey("Other"));
  EXPECT_TRUE(CreateSettingsKey(kKey));  // nothing to write
  EXPECT_EQ(Slurp("registry.ini"), file);
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"registry.ini"});

  // A key file that cannot be made whole is not made at all.
  platform::SetFileFaultHook(FailKeySync);
  EXPECT_FALSE(WriteSetting(kKey, "MapiPassword", "hunter2"));
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"registry.ini"});
  platform::SetFileFaultHook(nullptr);
  EXPECT_TRUE(WriteSetting(kKey, "MapiPassword", "hunter2"));
  EXPECT_EQ(ReadSetting(kKey, "MapiPassword"), "hunter2");
  EXPECT_EQ(FolderNames(), (std::vector<std::string>{"registry.ini", "registry.key"}));
}

TEST_F(SettingsStoreTest, EmptyTextRoundTrips) {
  Put("registry.ini", "[Software\\Larkpost]\nGreeting=hi\n");
  WriteSetting(kKey, "Greeting", "");
  WriteSetting(kKey, "Fresh", "");
  EXPECT_EQ(Slurp("registry.ini"), "[Software\\Larkpost]\nGreeting=\nFresh=\n");
  EXPECT_EQ(ReadSetting(kKey, "Greeting"), "");
  WriteSetting(kKey, "Greeting", "back");
  EXPECT_EQ(ReadSetting(kKey, "Greeting"), "back");
}

TEST_F(SettingsStoreTest, HandEditsAreSeenAtTheNextRead) {
  Put("registry.ini", "[Software\\Larkpost]\nPop3Port=110\n");
  EXPECT_EQ(ReadSetting(kKey, "Pop3Port"), "110");

  // Same size, same second: an editor saving through rename gives a new inode.
  Put(".edit.tmp", "[Software\\Larkpost]\nPop3Port=111\n");
  ASSERT_EQ(::rename(".edit.tmp", "registry.ini"), 0);
  EXPECT_EQ(ReadSetting(kKey, "Pop3Port"), "111");

  // Same size in place: only the nanosecond mtime tells it apart (set
  // explicitly, as the file system clock may not have moved on).
  struct stat st {};
  ASSERT_EQ(::stat("registry.ini", &st), 0);
  Put("registry.ini", "[Software\\Larkpost]\nPop3Port=112\n");
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, "registry.ini", times, 0), 0);
  EXPECT_EQ(ReadSetting(kKey, "Pop3Port"), "112");

  // In place, same size, the mtime put back as it was: on a file system
  // whose clock had not moved on, only the time of the last read shows
  // that the file may have changed since (it was read moments after its
  // last change, so it is read again).
  ASSERT_EQ(::stat("registry.ini", &st), 0);
  Put("registry.ini", "[Software\\Larkpost]\nPop3Port=113\n");
  timespec same[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, "registry.ini", same, 0), 0);
  EXPECT_EQ(ReadSetting(kKey, "Pop3Port"), "113");

  // In place, other size.
  Put("registry.ini", "[Software\\Larkpost]\nPop3Port=1100\n");
  EXPECT_EQ(ReadSetting(kKey, "Pop3Port"), "1100");

  // Our own rewrite followed by a hand edit of the same size.
  WriteSetting(kKey, "Pop3Port", "2200");
  EXPECT_EQ(ReadSetting(kKey, "Pop3Port"), "2200");
  Put(".edit.tmp", "[Software\\Larkpost]\nPop3Port=3300\n");
  ASSERT_EQ(::rename(".edit.tmp", "registry.ini"), 0);
  EXPECT_EQ(ReadSetting(kKey, "Pop3Port"), "3300");

  ASSERT_EQ(::unlink("registry.ini"), 0);
  EXPECT_EQ(ReadSetting(kKey, "Pop3Port"), "");
}

TEST_F(SettingsStoreTest, CreateKeyMakesPrivateFileAndKeepsContent) {
  CreateSettingsKey(kKey);
  EXPECT_EQ(Slurp("registry.ini"), "[Software\\Larkpost]\n");
  EXPECT_EQ(ModeOf("registry.ini"), 0600u);
  CreateSettingsKey("software\\larkpost");  // already there
  EXPECT_EQ(Slurp("registry.ini"), "[Software\\Larkpost]\n");

  Put("registry.ini", "; mine\r\n[Other]\r\nA=1");
  ASSERT_EQ(::chmod("registry.ini", 0644), 0);
  CreateSettingsKey(kKey);
  EXPECT_EQ(Slurp("registry.ini"), "; mine\r\n[Other]\r\nA=1\r\n[Software\\Larkpost]\r\n");
  EXPECT_EQ(ModeOf("registry.ini"), 0600u);
  WriteSetting(kKey, "Pop3Port", "110");
  EXPECT_EQ(ReadSetting(kKey, "Pop3Port"), "110");
  EXPECT_EQ(ModeOf("registry.ini"), 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"registry.ini"});
}

TEST_F(SettingsStoreTest, SettingsFileCanBeMoved) {
  ASSERT_TRUE(std::filesystem::create_directory("conf"));
  platform::SetSettingsFile("conf/other.ini");
  CreateSettingsKey(kKey);
  WriteSetting(kKey, "Pop3Port", "110");
  EXPECT_EQ(Slurp("conf/other.ini"), "[Software\\Larkpost]\nPop3Port=110\n");
  EXPECT_FALSE(std::filesystem::exists("registry.ini"));
  EXPECT_EQ(platform::SettingsFile(), "conf/other.ini");
}

TEST_F(SettingsStoreTest, MapiPasswordIsStoredSealed) {
  CreateSettingsKey(kKey);
  WriteSetting(kKey, "MapiPassword", "hunter2-secret");
  const std::string stored = Slurp("registry.ini");
  EXPECT_EQ(stored.find("hunter2"), std::string::npos);
  EXPECT_NE(stored.find("MapiPassword=sealed:"), std::string::npos);
  EXPECT_EQ(ReadSetting(kKey, "mapipassword"), "hunter2-secret");
  EXPECT_EQ(ModeOf("registry.key"), 0600u);
  EXPECT_EQ(std::filesystem::file_size("registry.key"), 32u);

  // The name ignoring case is secret too; an empty secret round-trips.
  WriteSetting(kKey, "MAPIPASSWORD", "");
  EXPECT_NE(Slurp("registry.ini").find("MapiPassword=sealed:"), std::string::npos);
  EXPECT_EQ(ReadSetting(kKey, "MapiPassword"), "");

  // Other values are never taken for sealed ones.
  WriteSetting(kKey, "Greeting", "sealed:abc");
  EXPECT_EQ(ReadSetting(kKey, "Greeting"), "sealed:abc");
}

// The CMC provider's password is secret in its own section only; the
// gateway's and the relay's stay secret wherever they are.
TEST_F(SettingsStoreTest, SecretNamesBySection) {
  struct Case {
    const char* section;
    const char* name;
    bool sealed;
  } cases[] = {
      {"CmcStore", "Password", true},     {"cmcstore", " PASSWORD ", true},
      {"CmcStore", "Profile", false},     {"Software\\Larkpost", "Password", false},
      {"CmcStore", "MapiPassword", true}, {"Software\\Larkpost", "MapiPassword", true},
      {"Software\\Larkpost", "relaypassword", true}, {"Software\\Larkpost", "RelayUser", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + " / " + c.name);
    EXPECT_EQ(platform::IsSecretSetting(c.section, c.name), c.sealed);
    Put("registry.ini", "");
    ASSERT_TRUE(CreateSettingsKey(c.section));
    ASSERT_TRUE(WriteSetting(c.section, c.name, "hunter2"));
    EXPECT_EQ(Slurp("registry.ini").find("hunter2") == std::string::npos, c.sealed);
    EXPECT_EQ(ReadSetting(c.section, c.name), "hunter2");
  }
  EXPECT_FALSE(platform::IsSecretSettingName("Password"));  // the console's check is by name alone
}

TEST_F(SettingsStoreTest, PlainAndDamagedSecrets) {
  Put("registry.ini", "[Software\\Larkpost]\nMapiPassword=plain old\n");
  EXPECT_EQ(ReadSetting(kKey, "MapiPassword"), "plain old");

  WriteSetting(kKey, "MapiPassword", "hunter2");
  std::string stored = Slurp("registry.ini");
  const std::size_t at = stored.find("sealed:") + 7;
  std::string tampered = stored;
  tampered[at + 10] = tampered[at + 10] == 'A' ? 'B' : 'A';
  Put("registry.ini", tampered);
  EXPECT_EQ(ReadSetting(kKey, "MapiPassword"), "");
  Put("registry.ini", stored.substr(0, at) + "!!notbase64!!\n");
  EXPECT_EQ(ReadSetting(kKey, "MapiPassword"), "");

  // Another key cannot open it.
  Put("registry.ini", stored);
  ASSERT_EQ(ReadSetting(kKey, "MapiPassword"), "hunter2");
  Put("registry.key", std::string(32, 'k'));
  EXPECT_EQ(ReadSetting(kKey, "MapiPassword"), "");
}

TEST_F(SettingsStoreTest, UnusableKeyStoresNothing) {
  Put("registry.key", "short");
  CreateSettingsKey(kKey);
  EXPECT_FALSE(WriteSetting(kKey, "MapiPassword", "hunter2"));
  EXPECT_EQ(Slurp("registry.ini"), "[Software\\Larkpost]\n");
  EXPECT_FALSE(platform::SealSecret("x").has_value());
}

TEST_F(SettingsStoreTest, SecretBoxRoundTrip) {
  for (const std::string& plain :
       {std::string(""), std::string("a"), std::string("with\0nul", 8), std::string(1000, 'z')}) {
    std::optional<std::string> sealed = platform::SealSecret(plain);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_TRUE(platform::IsSealedSecret(*sealed));
    EXPECT_EQ(platform::OpenSecret(*sealed), plain);
    EXPECT_NE(platform::SealSecret(plain), sealed);  // fresh nonce each time
    EXPECT_FALSE(platform::OpenSecret(*sealed + "=").has_value());
    EXPECT_FALSE(platform::OpenSecret(sealed->substr(0, sealed->size() - 4)).has_value());
  }
  EXPECT_FALSE(platform::IsSealedSecret("Sealed:abc"));
  EXPECT_FALSE(platform::OpenSecret("sealed:").has_value());
  EXPECT_FALSE(platform::OpenSecret("plain").has_value());
}

}  // namespace
