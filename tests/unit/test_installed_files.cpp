// Where the shipped texts are read from: the server folder's own copy, in
// any letter case, before the installed one; the installed one only when
// the server folder has none.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/installed_files.h"
#include "platform/text_file.h"
#include "file_helpers.h"
#include "loop_helpers.h"

namespace {

using testing_support::Put;

// The first line of `path` as OpenShippedText finds it, "" when it finds none.
std::string FirstLine(const std::string& path, const std::string& fallback) {
  platform::TextFile file;
  if (!platform::OpenShippedText(file, path, fallback)) return "";
  std::string line;
  file.ReadLine(line);
  return line;
}

class ShippedText : public ::testing::Test {
 protected:
  void SetUp() override {
    installed_ = std::filesystem::absolute("installed").string();
    std::filesystem::create_directories(installed_ + "/telnet");
    Put(installed_ + "/telnet/motd.txt", "installed\n");
  }
  testing_support::ScopedTempDir dir_;  // the server folder for the test
  std::string installed_;
};

TEST_F(ShippedText, TheServerFoldersCopyComesFirstTheInstalledOneOtherwise) {
  struct Case {
    const char* label;
    const char* own_file;  // "" = none
    const char* path;
    std::string expected;
  } cases[] = {
      {"no copy of its own", "", "telnet\\motd.txt", "installed\n"},
      {"no copy, '/' path", "", "telnet/motd.txt", "installed\n"},
      {"own copy", "telnet/motd.txt", "telnet\\motd.txt", "own\n"},
      {"own copy in other letter case", "Telnet/MOTD.TXT", "telnet\\motd.txt", "own\n"},
      {"neither has it", "", "telnet\\help.txt", ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all("telnet");
    if (*c.own_file != '\0') {
      std::filesystem::create_directories(std::filesystem::path(c.own_file).parent_path());
      Put(c.own_file, "own\n");
    }
    EXPECT_EQ(FirstLine(c.path, installed_), c.expected) << c.label;
  }
}

TEST_F(ShippedText, AnUnreadableOwnCopyIsNotReplacedByTheInstalledOne) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  std::filesystem::create_directories("telnet");
  Put("telnet/motd.txt", "own\n");
  ::chmod("telnet/motd.txt", 0);
  EXPECT_EQ(FirstLine("telnet\\motd.txt", installed_), "");
}

}  // namespace
