// Startup of the real server with the CMC gateway asked for: the library
// named in the settings is loaded, or its one message text is shown.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "server_fixture.h"

using namespace e2e;

namespace {

constexpr const char* kLoaded = "Mapi Support loaded";
constexpr const char* kNotLoaded = "Unable to initalise CMC/Mapi won't work";

// A link to a test library under a short absolute path: library names have
// room for 30 characters, which the build folder's paths exceed.
class ShortLink {
 public:
  explicit ShortLink(const char* target) {
    char templ[] = "/tmp/cmcXXXXXX";
    dir_ = ::mkdtemp(templ);
    path_ = dir_ + "/lib.so";
    std::filesystem::create_symlink(target, path_);
  }
  ~ShortLink() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string dir_, path_;
};

// registry.ini: the fixture's settings plus `mapi_enabled` (when given), the
// subsystem's "MAPI" value and the library's name.
void Seed(ServerProcess& server, const std::string& mapi_enabled, const std::string& mapi_value,
          const std::string& library) {
  server.SeedSettings(mapi_enabled.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{"MapiEnabled=" + mapi_enabled});
  std::string ini = server.ReadFile("registry.ini");
  ini += "[SOFTWARE\\Microsoft\\Windows Messaging Subsystem]\nMAPI=" + mapi_value + "\n";
  ini += "[Mail]\nCMCDLLNAME32=" + library + "\n";
  server.WriteFile("registry.ini", ini, 0600);
}

}  // namespace

TEST(CmcStartup, TheLogLineAndMessageTextOfEachOutcome) {
  ShortLink full(CMCTEST_FULL), nolist(CMCTEST_NOLIST);
  struct Case {
    std::string enabled, mapi_value, library;
    const char* log_line;  // nullptr: neither line
    std::string stderr_text;
  } cases[] = {
      {"true", "1", full.Path(), kLoaded, ""},
      // Headless, the message box is one line on standard error.
      {"TRUE", "1", nolist.Path(), kNotLoaded, "[Error] Cannot Load cmc_list process address.\n"},
      {"TRUE", "01", full.Path(), kNotLoaded, ""},
      // Not asked for: the library, which would fail loudly, is never looked at.
      {"", "1", nolist.Path(), nullptr, ""},
      {"FALSE", "1", nolist.Path(), nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("MapiEnabled=" + c.enabled + " MAPI=" + c.mapi_value + " " + c.library);
    ServerProcess server;
    Seed(server, c.enabled, c.mapi_value, c.library);
    ASSERT_TRUE(server.Start());
    ASSERT_EQ(server.Stop(), 0);
    EXPECT_EQ(server.CountLog(kLoaded), c.log_line == kLoaded ? 1 : 0);
    EXPECT_EQ(server.CountLog(kNotLoaded), c.log_line == kNotLoaded ? 1 : 0);
    EXPECT_EQ(server.Stderr(), c.stderr_text);
  }
}
