// The CMC library binding: whether the subsystem counts as installed, which
// file is loaded, the message boxes of a failed load, and the three calls
// reaching a real (test) library with the arguments the interface fixes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mapi/cmc_library.h"
#include "mapi/cmc_library_name.h"
#include "platform/installed_files.h"
#include "platform/message_box.h"
#include "platform/settings_store.h"
#include "file_helpers.h"
#include "loop_helpers.h"

namespace {

using testing_support::Put;
using testing_support::Slurp;

// Ends with a line break, so Register can append the [Mail] section straight after it. The value
// has to be exactly "1" for the subsystem to count as installed.
constexpr const char* kRegistered = "[SOFTWARE\\Microsoft\\Windows Messaging Subsystem]\nMAPI=1\n";

// Strips the build folder and leaves a plain name. Such a name is looked up beside the running
// program, where the test libraries are built, and a full build path could be too long to
// configure.
std::string FileName(const char* path) { return std::filesystem::path(path).filename().string(); }

// A short folder of its own: library names have room for 30 characters,
// which the build folder's paths exceed.
class ShortDir {
 public:
  ShortDir() {
    // mkdtemp writes the chosen name over the six X's, so it needs a writable array and not a
    // literal. The path comes out at 14 characters, which the overlong-name test counts on.
    char templ[] = "/tmp/cmcXXXXXX";
    path_ = ::mkdtemp(templ);
  }
  ~ShortDir() {
    std::error_code ec;
    // Removes the links themselves and leaves the libraries they point at. The error_code form
    // keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  // A link here to `target`, by the given file name; its full path.
  std::string Link(const std::string& target, const std::string& name) const {
    std::filesystem::create_symlink(target, path_ + "/" + name);
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

class CmcLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetSettingsFile("registry.ini");
    // Instead of opening a dialog, the callback keeps the box's text in boxes_ and hands the given
    // answer back. It holds `this`, so TearDown has to take it away before the fixture is gone.
    platform::SetMessageBoxPresenter([this](const std::string& text, const std::string& caption,
                                            platform::MsgButtons buttons, platform::MsgAnswer answer) {
      boxes_.push_back(text);
      EXPECT_EQ(caption, "Error");
      EXPECT_EQ(buttons, platform::MsgButtons::Ok);
      return answer;
    });
    record_ = dir_.path() + "/calls.txt";
    ::setenv("LARKPOST_CMCTEST_RECORD", record_.c_str(), 1);
  }
  void TearDown() override {
    platform::SetMessageBoxPresenter(nullptr);
    // The environment outlives the fixture. A return code forced by one test would otherwise still
    // be in force in the next.
    for (const char* name : {"LARKPOST_CMCTEST_RECORD", "LARKPOST_CMCTEST_SEND_CODE", "LARKPOST_CMCTEST_LOGOFF_CODE"}) {
      ::unsetenv(name);
    }
  }
  // registry.ini with the subsystem registered and the library named.
  void Register(const std::string& library) {
    Put("registry.ini", std::string(kRegistered) + "[Mail]\nCMCDLLNAME32=" + library + "\n");
  }
  // Tests compare this with "" to show that no call arrived, so a record file that was never
  // created has to read as empty.
  std::string Calls() const { return Slurp(record_); }

  testing_support::ScopedTempDir dir_;  // the current folder for the test
  std::vector<std::string> boxes_;
  std::string record_;
};

TEST(CmcLibraryName, PlainNamesBesideTheProgramPathsAsGivenLongNamesRefused) {
  // The limit counts the configured text, not the resulting path: 30 letters pass although the
  // result has 38 characters, while "/" plus 30 letters makes 31 and gives "". A slash anywhere
  // marks a path, which is returned unchanged and needs no program folder.
  struct Case {
    std::string configured, exe_folder, expected;
  } cases[] = {
      {"", "/opt/lp", "/opt/lp/libcmcstore.so"},
      {"libother.so", "/opt/lp", "/opt/lp/libother.so"},
      {"/usr/lib/libx.so", "/opt/lp", "/usr/lib/libx.so"},
      {"./sub/liby.so", "/opt/lp", "./sub/liby.so"},
      {std::string(30, 'a'), "/opt/lp", "/opt/lp/" + std::string(30, 'a')},
      {std::string(31, 'a'), "/opt/lp", ""},
      {"/" + std::string(30, 'b'), "/opt/lp", ""},
      {"libother.so", "", ""},  // no folder known: never a search of the system's path
      {"/abs/l.so", "", "/abs/l.so"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CmcLibraryFile(c.configured, c.exe_folder), c.expected) << "'" << c.configured << "'";
  }
}

TEST(CmcLibraryName, APlainNameIsTriedBesideTheProgramThenInThePrivateFolder) {
  using Files = std::vector<std::string>;
  // The expected lists are in the order of trying. An unknown program folder drops its entry, and
  // two equal folders give one entry, so the same file is not tried twice. An overlong name gives
  // an empty list.
  struct Case {
    const char* label;
    std::string configured, exe_folder, private_folder;
    Files expected;
  } cases[] = {
      {"default", "", "/usr/bin", "/usr/lib/lp", Files{"/usr/bin/libcmcstore.so", "/usr/lib/lp/libcmcstore.so"}},
      {"plain name", "libother.so", "/usr/bin", "/usr/lib/lp", Files{"/usr/bin/libother.so", "/usr/lib/lp/libother.so"}},
      {"path as given only", "/opt/l.so", "/usr/bin", "/usr/lib/lp", Files{"/opt/l.so"}},
      {"relative path as given only", "./l.so", "/usr/bin", "/usr/lib/lp", Files{"./l.so"}},
      {"program's folder unknown", "", "", "/usr/lib/lp", Files{"/usr/lib/lp/libcmcstore.so"}},
      {"the program in the private folder", "", "/usr/lib/lp", "/usr/lib/lp", Files{"/usr/lib/lp/libcmcstore.so"}},
      {"overlong", std::string(31, 'a'), "/usr/bin", "/usr/lib/lp", Files{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CmcLibraryFiles(c.configured, c.exe_folder, c.private_folder), c.expected) << c.label;
  }
}

// Both sides go through canonical, so links or dot parts in either path do not matter. Other tests
// rest on this result: they name a test library by its file name alone.
TEST(CmcLibraryName, ExecutableFolderIsTheTestProgramsFolder) {
  // The test libraries are built beside this program.
  EXPECT_EQ(std::filesystem::canonical(platform::ExecutableFolder()),
            std::filesystem::canonical(std::filesystem::path(CMCTEST_FULL).parent_path()));
}

TEST_F(CmcLibraryTest, InstalledOnlyForExactlyOneInTheSubsystemSection) {
  // The value is matched as text and not as a number, so "01", a space on either side and an empty
  // value are refused. The same entry under another section does not count.
  struct Case {
    const char* registry;
    bool installed;
  } cases[] = {
      {"[SOFTWARE\\Microsoft\\Windows Messaging Subsystem]\nMAPI=1\n", true},
      {"[software\\microsoft\\windows messaging subsystem]\nmapi=1\n", true},  // names ignore case in the store
      {"[SOFTWARE\\Microsoft\\Windows Messaging Subsystem]\nMAPI=1 \n", false},
      {"[SOFTWARE\\Microsoft\\Windows Messaging Subsystem]\nMAPI= 1\n", false},
      {"[SOFTWARE\\Microsoft\\Windows Messaging Subsystem]\nMAPI=01\n", false},
      {"[SOFTWARE\\Microsoft\\Windows Messaging Subsystem]\nMAPI=11111111\n", false},
      {"[SOFTWARE\\Microsoft\\Windows Messaging Subsystem]\nMAPI=\n", false},
      {"[SOFTWARE\\Microsoft\\Windows Messaging Subsystem]\nOther=1\n", false},
      {"[Software\\Larkpost]\nMAPI=1\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    Put("registry.ini", c.registry);
    EXPECT_EQ(CmcLibrary::IsMapiInstalled(), c.installed) << c.registry;
  }
  std::filesystem::remove("registry.ini");
  EXPECT_FALSE(CmcLibrary::IsMapiInstalled()) << "no settings file at all";
}

TEST_F(CmcLibraryTest, NotInstalledLoadsNothingAndShowsNothing) {
  // The named library is the complete one and would load, so MAPI=0 alone accounts for the
  // refusal.
  Put("registry.ini", std::string("[SOFTWARE\\Microsoft\\Windows Messaging Subsystem]\nMAPI=0\n[Mail]\nCMCDLLNAME32=") +
                          FileName(CMCTEST_FULL) + "\n");
  CmcLibrary library;
  EXPECT_FALSE(library.Load());
  EXPECT_FALSE(library.IsLoaded());
  EXPECT_TRUE(boxes_.empty());
  EXPECT_NE(library.Logon("TestProfile", "TestSecret"), CMC_SUCCESS);
  EXPECT_EQ(Calls(), "") << "the library was never reached";
}

TEST_F(CmcLibraryTest, AMissingOrOverlongLibraryShowsTheOneLoadBox) {
  // A complete library, but named by one character more than the room.
  ShortDir short_dir;
  // The folder's 14 characters, a slash and 16 letters make 31, one above the limit. The link
  // leads to a working library, so length is the sole reason left for this load to fail.
  std::string overlong = short_dir.Link(CMCTEST_FULL, std::string(16, 'l'));
  ASSERT_EQ(overlong.size(), kMaxCmcLibraryName + 1);
  for (const std::string& name : {std::string("libnosuch.so"), std::string("/nonexistent/lib.so"), overlong}) {
    // Cleared for each name, so the comparison below shows one box per failed load and not a
    // running total.
    boxes_.clear();
    Register(name);
    CmcLibrary library;
    EXPECT_FALSE(library.Load()) << name;
    EXPECT_EQ(boxes_, std::vector<std::string>{"Unable to Load MAPI/CMC Lintary"}) << name;
    EXPECT_EQ(library.Send(nullptr), CMC_E_FAILURE);
  }
  EXPECT_EQ(Calls(), "");
}

TEST_F(CmcLibraryTest, NoNameGivenLooksForTheProviderBesideTheProgramOnly) {
  // No provider is built beside the test programs, and none may be taken
  // from the system's library path.
  Put("registry.ini", kRegistered);
  CmcLibrary library;
  EXPECT_FALSE(library.Load());
  EXPECT_EQ(boxes_, std::vector<std::string>{"Unable to Load MAPI/CMC Lintary"});
}

TEST_F(CmcLibraryTest, ALibraryWithoutListStopsThereWithItsOneBox) {
  // This library opens, so the failure comes from looking up its functions. Binding ends at the
  // missing one, with a box naming it, and the object counts as not loaded.
  Register(FileName(CMCTEST_NOLIST));
  CmcLibrary library;
  EXPECT_FALSE(library.Load());
  EXPECT_EQ(boxes_, std::vector<std::string>{"Cannot Load cmc_list process address."});
  // cmc_send comes after cmc_list and was never bound: a send does not
  // reach the library, which does have one.
  EXPECT_FALSE(library.IsLoaded());
  EXPECT_EQ(library.Send(nullptr), CMC_E_FAILURE);
  EXPECT_EQ(Calls(), "");
}

TEST_F(CmcLibraryTest, TheCompleteLibraryLoadsByEachKindOfName) {
  ShortDir short_dir;
  std::filesystem::create_symlink(CMCTEST_FULL, "full.so");
  for (const std::string& name :
       {FileName(CMCTEST_FULL), short_dir.Link(CMCTEST_FULL, "full.so"), std::string("./full.so")}) {
    Register(name);
    CmcLibrary library;
    EXPECT_TRUE(library.Load()) << name;
    EXPECT_TRUE(library.IsLoaded()) << name;
  }
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(CmcLibraryTest, LogonSendLogoffReachTheLibraryAndReturnItsCodes) {
  Register(FileName(CMCTEST_FULL));
  CmcLibrary library;
  ASSERT_TRUE(library.Load());

  EXPECT_EQ(library.Logon("TestProfile", "wrong"), CMC_E_LOGON_FAILURE);
  ASSERT_EQ(library.Logon("TestProfile", "TestSecret"), CMC_SUCCESS);

  CMC_recipient recipient{};
  recipient.name = const_cast<char*>("Ann Example");
  recipient.name_type = CMC_TYPE_INDIVIDUAL;
  recipient.address = const_cast<char*>("ann@cmc.test");
  // The list carries no count. The flag on its last entry is what ends it, here on the sole
  // recipient.
  recipient.recip_flags = CMC_RECIP_LAST_ELEMENT;
  CMC_message message{};
  message.subject = const_cast<char*>("Hello");
  message.text_note = const_cast<char*>("body");
  message.recipients = &recipient;
  EXPECT_EQ(library.Send(&message), CMC_SUCCESS);
  ::setenv("LARKPOST_CMCTEST_SEND_CODE", "23", 1);
  // The library returns the number held in the variable, 23, and the binding passes it through
  // unchanged. The call still arrives, which is why the record has two equal send lines.
  EXPECT_EQ(library.Send(&message), CMC_E_RECIPIENT_NOT_FOUND);
  ::setenv("LARKPOST_CMCTEST_LOGOFF_CODE", "24", 1);
  EXPECT_EQ(library.Logoff(), CMC_E_SERVICE_UNAVAILABLE);
  // The logon is closed: a send now carries no identifier the library gave.
  EXPECT_EQ(library.Send(&message), CMC_E_INVALID_SESSION_ID);

  // The record proves the order of calls and the session handling: 4242 at logoff is the
  // identifier that the logon handed out. The 0 afterwards shows that it was forgotten, although
  // the logoff itself returned an error.
  EXPECT_EQ(Calls(),
            "logon refused user=TestProfile\n"
            "logon accepted user=TestProfile\n"
            "send subject=Hello to=Ann Example<ann@cmc.test>\n"
            "send subject=Hello to=Ann Example<ann@cmc.test>\n"
            "logoff session=4242\n"
            "send session=0\n");
  EXPECT_EQ(Calls().find("TestSecret"), std::string::npos);
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(CmcLibraryTest, CallsWithoutABoundLibraryFailWithoutCallingAnything) {
  CmcLibrary never_loaded;
  EXPECT_EQ(never_loaded.Logon("TestProfile", "TestSecret"), CMC_E_FAILURE);
  EXPECT_EQ(never_loaded.Send(nullptr), CMC_E_FAILURE);
  EXPECT_EQ(never_loaded.Logoff(), CMC_E_FAILURE);

  Register(FileName(CMCTEST_FULL));
  CmcLibrary unloaded;
  ASSERT_TRUE(unloaded.Load());
  unloaded.Unload();
  EXPECT_FALSE(unloaded.IsLoaded());
  EXPECT_EQ(unloaded.Logon("TestProfile", "TestSecret"), CMC_E_FAILURE);
  EXPECT_EQ(unloaded.Send(nullptr), CMC_E_FAILURE);
  EXPECT_EQ(unloaded.Logoff(), CMC_E_FAILURE);
  // Loading and unloading write nothing to the record either, so an empty one means that none of
  // the three calls got through.
  EXPECT_EQ(Calls(), "");
}

TEST(CmcLibraryObject, OneForTheProcess) { EXPECT_EQ(&TheCmcLibrary(), &TheCmcLibrary()); }

}  // namespace
