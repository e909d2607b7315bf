// Paths: '\' and case-insensitive resolution, listings, and whole-file writes:
// every failing step leaves the old file and no temporary behind, exclusive
// creation never replaces, and crash leftovers are found by their exact name.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/text_file.h"

#include "file_helpers.h"
#include "loop_helpers.h"

namespace {

using Names = std::vector<std::string>;
using platform::FileSink;
using platform::Placement;
using platform::WriteFileAtomically;
using platform::WriteResult;

using testing_support::ModeOf;
using testing_support::Put;
using testing_support::Slurp;

// Exercises the path and file routines mostly against real files in a folder set up for each test.
// A test injects a fault by installing FailOp as the file fault hook and putting the name of a
// step into g_failing_op; null lets every step through. It then compares what is left on disk by
// content, mode and sorted names, so a leftover temporary or a second case variant shows up as an
// extra entry. The fixture's TearDown clears both the hook and the name, so no fault carries over
// into the next test.
const char* g_failing_op = nullptr;
// The path is ignored, so the named step fails for whatever file it touches. The null check has to
// come first, because building a std::string from null is undefined.
bool FailOp(const char* op, const std::string&) { return g_failing_op != nullptr && std::string(op) == g_failing_op; }

class PathsTest : public ::testing::Test {
 protected:
  // Runs even when a failed ASSERT has left the test body early, before its own reset of
  // g_failing_op.
  void TearDown() override {
    platform::SetFileFaultHook(nullptr);
    g_failing_op = nullptr;
  }
  // Lists with std::filesystem, independently of the routines under test, and includes folders and
  // dot files. Directory order is unspecified, hence the sort; it goes by byte, so '.' comes
  // before digits, and capitals before small letters.
  static Names Entries(const std::string& folder) {
    Names names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  testing_support::ScopedTempDir dir_;  // the current folder for the test
  // Must stay declared after dir_: members are initialised in declaration order, and this one
  // calls a method of dir_.
  const std::string& folder_ = dir_.path();
};

TEST_F(PathsTest, ResolvesBackslashesAndCase) {
  std::filesystem::create_directories("mail/bob");
  // Three names that differ only in case, which needs a case-sensitive file system. "dUP" equals
  // none of them, and DUP wins because 'U' sorts below 'u' and 'D' below 'd'.
  std::filesystem::create_directories("dups/DUP");
  std::filesystem::create_directories("dups/Dup");
  std::filesystem::create_directories("dups/dup");
  Put("mail/bob/x.in", "hello");
  struct Case {
    std::string given, want;
  };
  // Parts found on disk take their stored spelling and '\' becomes '/'. "." and ".." pass through
  // without being collapsed, and a trailing slash survives. In Mail\NOPE\X.IN the first part
  // becomes mail, NOPE has no match, and everything from there on keeps its case.
  const Case cases[] = {
      {"mail\\BOB\\x.in", "mail/bob/x.in"},
      {"MAIL/Bob/X.IN", "mail/bob/x.in"},
      {"mail\\BOB\\new.txt", "mail/bob/new.txt"},  // for creation
      {"Mail\\NOPE\\X.IN", "mail/NOPE/X.IN"},      // rest kept as given
      {".\\MAIL\\..\\Mail\\Bob", "./mail/../mail/bob"},
      {"mail/bob/", "mail/bob/"},
      {"dups/Dup", "dups/Dup"},  // exact match first
      {"dups/dUP", "dups/DUP"},  // else the lowest case variant
      {folder_ + "/MAIL\\BOB", folder_ + "/mail/bob"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::ResolvePath(c.given), c.want) << c.given;
  // A name of the server's own: only its folders are matched.
  EXPECT_EQ(platform::ResolvePath("MAIL\\Bob\\X.IN", platform::NameCase::AsGiven), "mail/bob/X.IN");
  EXPECT_EQ(platform::ResolvePath("MAIL/Bob/x.in", platform::NameCase::AsGiven), "mail/bob/x.in");

  platform::TextFile f;
  // Opening resolves the name in the same way. The file has no line ending, so the read below also
  // shows that an unterminated last line is returned.
  ASSERT_TRUE(f.Open("Mail\\Bob\\X.In", platform::FileMode::Read, true));
  std::string line;
  ASSERT_TRUE(f.ReadLine(line));
  EXPECT_EQ(line, "hello");
  EXPECT_TRUE(platform::FileExists("MAIL\\BOB"));
  EXPECT_TRUE(platform::IsFolder("MAIL\\BOB"));
  EXPECT_FALSE(platform::IsFolder("mail\\bob\\X.IN"));
  EXPECT_FALSE(platform::FileExists("mail\\bob\\y.in"));
}

TEST_F(PathsTest, FolderOperations) {
  EXPECT_TRUE(platform::MakeFolder("mail"));
  EXPECT_TRUE(platform::MakeFolder("MAIL"));  // already there
  // MAIL resolved to the existing mail, so no second folder appeared beside it.
  EXPECT_EQ(Entries("."), Names{"mail"});
  EXPECT_TRUE(platform::MakeFolder("Mail\\bob"));
  EXPECT_TRUE(std::filesystem::is_directory("mail/bob"));
  Put("file", "");
  // A plain file of that name does not count as the folder being there, and the next line shows
  // that missing parents are not created.
  EXPECT_FALSE(platform::MakeFolder("file"));
  EXPECT_FALSE(platform::MakeFolder("missing/sub"));

  EXPECT_TRUE(platform::RemoveFile("FILE"));
  EXPECT_FALSE(platform::RemoveFile("FILE"));
  EXPECT_TRUE(platform::SyncFolder("MAIL"));
  EXPECT_FALSE(platform::SyncFolder("missing"));

  struct Case {
    const char *given, *want;
  };
  // The separators come back as given. A bare name yields "." and "/x" keeps its root, so the
  // result still names a folder; "a/" counts as an empty name inside a.
  for (const Case& c : {Case{"a/b", "a"}, Case{"a\\b\\c", "a\\b"}, Case{"x", "."}, Case{"/x", "/"}, Case{"a/", "a"}}) {
    EXPECT_EQ(platform::FolderOf(c.given), c.want) << c.given;
  }
}

TEST_F(PathsTest, ListFilesMatchesIgnoringCaseAndSorts) {
  std::filesystem::create_directories("Queue/d.mhd");  // a folder is never listed
  for (const char* name : {"a.mhd", "B.MHD", "c.txt", ".hidden.mhd", "a.mhd.bak", "10.mhd", "9.mhd"}) {
    Put(std::string("Queue/") + name, "");
  }
  // The order is by byte, not by number or letter: "10.mhd" precedes "9.mhd" because '1' is below
  // '9', and B precedes a. The pattern must reach the end of the name, so a.mhd.bak is left out.
  EXPECT_EQ(platform::ListFiles("queue", "*.MHD"), (Names{".hidden.mhd", "10.mhd", "9.mhd", "B.MHD", "a.mhd"}));
  // '?' takes exactly one character, which drops 10.mhd and .hidden.mhd.
  EXPECT_EQ(platform::ListFiles("QUEUE", "?.mhd"), (Names{"9.mhd", "B.MHD", "a.mhd"}));
  EXPECT_EQ(platform::ListFiles("queue", "*"),
            (Names{".hidden.mhd", "10.mhd", "9.mhd", "B.MHD", "a.mhd", "a.mhd.bak", "c.txt"}));
  EXPECT_TRUE(platform::ListFiles("missing", "*").empty());
}

TEST_F(PathsTest, WildcardAndCaseComparison) {
  struct Case {
    const char *pattern, *name;
    bool match;
  };
  // "*x" against "xax" needs backtracking: the star first stops at the leading x, fails at the
  // end, and has to stretch to the last one. "*.*" really requires a dot.
  const Case cases[] = {
      {"*", "", true},           {"*", "anything", true},   {"", "", true},
      {"", "a", false},          {"*.MHD", "x.mhd", true},  {"*.mhd", "x.mhd.bak", false},
      {"a*b*c", "aXXbYc", true}, {"a*c", "ab", false},      {"??", "ab", true},
      {"??", "abc", false},      {"*x", "xxa", false},      {"*x", "xax", true},
      {"*a*", "bbb", false},     {"A?C", "abc", true},      {"**.in", ".in", true},
      {"*.*", "noext", false},   {"\xC4*", "\xE4x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;

  EXPECT_TRUE(platform::EqualsIgnoreCase("Pop3Port", "POP3PORT"));
  EXPECT_FALSE(platform::EqualsIgnoreCase("abc", "abcd"));
  EXPECT_FALSE(platform::EqualsIgnoreCase("\xC4", "\xE4"));  // no folding beyond ASCII
  // '[' and '{' differ only in the bit 0x20, just as 'A' and 'a' do, so folding by that bit alone
  // would wrongly make them equal.
  EXPECT_FALSE(platform::EqualsIgnoreCase("[", "{"));
}

TEST_F(PathsTest, CopyReplacesWithEveryByte) {
  std::string big;
  big.reserve(200 * 1024 + 7);
  // A fixed seed gives the same bytes on every run, and unsigned overflow wraps by definition. The
  // odd 7 bytes in the size leave a partial last block for any power-of-two buffer above one byte.
  unsigned state = 12345;
  for (std::size_t i = 0; i < 200 * 1024 + 7; ++i) {
    state = state * 1103515245u + 12345u;
    big.push_back(static_cast<char>(state >> 24));
  }
  // Zero bytes at the start and at 64 KiB would cut the data short if it were handled as a C
  // string.
  big[0] = '\0';
  big[64 * 1024] = '\0';
  // The length is passed because the literal would otherwise end at its first zero byte, after
  // "a".
  const std::string small("a\0\r\n\0z", 6);

  std::filesystem::create_directory("out");
  for (const std::string& data : {small, big, std::string()}) {
    Put("src.bin", data);
    // Longer than the small and empty data, so an overwrite in place without truncation would
    // leave a visible tail.
    Put("out/dst.bin", "old contents");
    ASSERT_TRUE(platform::CopyFileReplace("SRC.BIN", "OUT\\DST.BIN"));
    EXPECT_EQ(Slurp("out/dst.bin"), data);
    EXPECT_EQ(Slurp("src.bin"), data);
    EXPECT_EQ(Entries("out"), Names{"dst.bin"});  // no temporary, no second case variant
  }
  EXPECT_EQ(ModeOf("out/dst.bin"), 0644u);

  ASSERT_TRUE(platform::CopyFileReplace("src.bin", "out\\fresh.bin"));
  EXPECT_EQ(Entries("out"), (Names{"dst.bin", "fresh.bin"}));
}

TEST_F(PathsTest, FailedCopyLeavesTargetIntact) {
  Put("src.bin", std::string(100 * 1024, 'n'));
  Put("dst.bin", "old");
  platform::SetFileFaultHook(FailOp);
  for (const char* op : {"copy", "create", "write", "sync", "rename"}) {
    g_failing_op = op;
    EXPECT_FALSE(platform::CopyFileReplace("src.bin", "dst.bin")) << op;
    EXPECT_EQ(Slurp("dst.bin"), "old") << op;
    EXPECT_EQ(Entries("."), (Names{"dst.bin", "src.bin"})) << op;
  }
  // From here on the failures are real ones; the hook stays installed but lets everything pass.
  g_failing_op = nullptr;
  EXPECT_FALSE(platform::CopyFileReplace("missing.bin", "dst.bin"));
  EXPECT_FALSE(platform::CopyFileReplace("src.bin", "nofolder/dst.bin"));
  std::filesystem::create_directory("folder");
  EXPECT_FALSE(platform::CopyFileReplace("src.bin", "folder"));  // a folder is not replaced
  EXPECT_EQ(Slurp("dst.bin"), "old");
  EXPECT_EQ(Entries("."), (Names{"dst.bin", "folder", "src.bin"}));
  // The copy was not placed inside the folder under its own name either.
  EXPECT_TRUE(Entries("folder").empty());
}

TEST_F(PathsTest, RenameReplace) {
  Put("new.tmp", "new");
  Put("Target.txt", "old");
  platform::SetFileFaultHook(FailOp);
  g_failing_op = "rename";
  // The source has to survive this failure, because the second attempt below renames the same
  // file.
  EXPECT_FALSE(platform::RenameReplace("new.tmp", "target.txt"));
  EXPECT_EQ(Slurp("Target.txt"), "old");
  g_failing_op = nullptr;
  EXPECT_TRUE(platform::RenameReplace("NEW.TMP", "target.txt"));
  EXPECT_EQ(Entries("."), Names{"Target.txt"});
  EXPECT_EQ(Slurp("Target.txt"), "new");
  EXPECT_FALSE(platform::RenameReplace("new.tmp", "target.txt"));
}

TEST_F(PathsTest, EachFailingStepLeavesTheOldFileAndNoTemporary) {
  platform::SetFileFaultHook(FailOp);
  const std::string big(300 * 1024, 'n');  // several writes' worth
  for (Placement placement : {Placement::Replace, Placement::CreateNew}) {
    for (const char* op : {"create", "write", "sync", "rename"}) {
      SCOPED_TRACE(std::string(op) + (placement == Placement::Replace ? " replace" : " create-new"));
      // A create-new round needs the target absent, or the result would be TargetExists instead of
      // Failed. Removing a file that is not there is no error.
      std::filesystem::remove("target.ini");
      if (placement == Placement::Replace) Put("target.ini", "old");
      g_failing_op = op;
      EXPECT_EQ(WriteFileAtomically("target.ini", 0600, placement, big), WriteResult::Failed);
      if (placement == Placement::Replace) {
        EXPECT_EQ(Slurp("target.ini"), "old");
        EXPECT_EQ(Entries("."), Names{"target.ini"});
      } else {
        EXPECT_TRUE(Entries(".").empty());
      }
    }
  }
  g_failing_op = nullptr;

  // A producer that gives up fails the same way.
  Put("target.ini", "old");
  // Writes first and then returns false, so bytes have already gone to the sink when the producer
  // gives up.
  auto half = [](FileSink& sink) { return sink.Write("half") && false; };
  EXPECT_EQ(WriteFileAtomically("target.ini", 0600, Placement::Replace, half), WriteResult::Failed);
  EXPECT_EQ(Slurp("target.ini"), "old");
  EXPECT_EQ(Entries("."), Names{"target.ini"});
}

TEST_F(PathsTest, WritesEveryByteWithTheAskedModeWhateverTheUmask) {
  std::filesystem::create_directory("Conf");
  Put("Conf/Target.ini", "old contents that are longer");
  // This mask strips owner write and all group and other bits: 0644 and 0600 would both end up as
  // 0400 if the mode were left to file creation. It applies to the whole process, so the results
  // are stored and checked only after it is restored.
  const mode_t old_mask = ::umask(0277);
  const std::string bytes("a\0\r\nz", 5);
  WriteResult replaced = WriteFileAtomically("conf\\target.ini", 0644, Placement::Replace, bytes);
  WriteResult fresh = WriteFileAtomically("conf\\fresh.key", 0600, Placement::CreateNew, "k");
  ::umask(old_mask);
  EXPECT_EQ(replaced, WriteResult::Written);
  EXPECT_EQ(fresh, WriteResult::Written);
  EXPECT_EQ(Slurp("Conf/Target.ini"), bytes);  // the existing case variant is replaced
  EXPECT_EQ(ModeOf("Conf/Target.ini"), 0644u);
  EXPECT_EQ(ModeOf("Conf/fresh.key"), 0600u);
  EXPECT_EQ(std::filesystem::hard_link_count("Conf/fresh.key"), 1u);  // the temporary name is gone
  EXPECT_EQ(Entries("Conf"), (Names{"Target.ini", "fresh.key"}));

  EXPECT_EQ(WriteFileAtomically("missing/x", 0644, Placement::Replace, "x"), WriteResult::Failed);
  EXPECT_EQ(WriteFileAtomically("Conf", 0644, Placement::Replace, "x"), WriteResult::Failed);  // a folder stays
  EXPECT_TRUE(std::filesystem::is_directory("Conf"));
}

TEST_F(PathsTest, ExclusiveCreationNeverReplaces) {
  Put("DOMAIN.INI", "mine\r\n");
  // The clash is found through the other case spelling, and it is reported apart from Failed so
  // that a caller can tell the two.
  EXPECT_EQ(WriteFileAtomically("domain.ini", 0644, Placement::CreateNew, "other\r\n"), WriteResult::TargetExists);
  EXPECT_EQ(Slurp("DOMAIN.INI"), "mine\r\n");
  EXPECT_EQ(Entries("."), Names{"DOMAIN.INI"});

  // Racing creators: exactly one wins, and the file is wholly the winner's.
  constexpr int kWriters = 8;
  // Each thread writes only its own element and the results are read after the joins, so no lock
  // is needed.
  std::vector<WriteResult> results(kWriters);
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // i is captured by value because the loop changes it while the threads run; the flag holds
    // them back so that they start close together.
    writers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Each writer fills the file with its own letter, so a mix of two writers would show in the
      // comparison below.
      results[i] = WriteFileAtomically("registry.key", 0600, Placement::CreateNew,
                                       std::string(4096, static_cast<char>('a' + i)));
    });
  }
  go = true;
  for (std::thread& t : writers) t.join();
  int winner = -1;
  for (int i = 0; i < kWriters; ++i) {
    if (results[i] == WriteResult::Written) {
      EXPECT_EQ(winner, -1) << "two writers created the file";
      winner = i;
    } else {
      EXPECT_EQ(results[i], WriteResult::TargetExists);
    }
  }
  // Stops here without a winner, since -1 would build the expected contents from the character
  // before 'a'.
  ASSERT_NE(winner, -1);
  EXPECT_EQ(Slurp("registry.key"), std::string(4096, static_cast<char>('a' + winner)));
  EXPECT_EQ(Entries("."), (Names{"DOMAIN.INI", "registry.key"}));
}

TEST_F(PathsTest, TemporaryNamesAreRecognisedExactly) {
  // The name the routine really uses, seen while it writes.
  std::string seen;
  // The target does not exist yet and the folder is otherwise empty, so the one name listed is the
  // temporary.
  auto look = [&seen](FileSink& sink) {
    for (const std::string& name : platform::ListFiles(".", "*")) seen = name;
    return sink.Write("x");
  };
  ASSERT_EQ(WriteFileAtomically("popusers.ini", 0600, Placement::Replace, look), WriteResult::Written);
  EXPECT_TRUE(platform::IsAtomicTempName(seen)) << seen;
  EXPECT_EQ(seen.rfind(".popusers.ini.", 0), 0u) << seen;

  struct Case {
    const char* name;
    bool temp;
  };
  // A temporary is a dot, a non-empty name, another dot and exactly six ASCII letters or digits.
  // "..mhd.000000" passes with the name ".mhd", while "..ABCDEF" has nothing between its dots;
  // "remove" fits simply by having six letters.
  const Case cases[] = {
      {".popusers.ini.aB3xY9", true},
      {".x.ABCDEF", true},
      {"..mhd.000000", true},
      {".20200101000000000_0001.mhd.remove", true},  // a delivered message's envelope a crash left
      {".x.mhd", false},
      {".hidden", false},
      {"popusers.ini.aB3xY9", false},
      {"..ABCDEF", false},
      {".x.aB3xY", false},
      {".x.aB3xY90", false},
      {".x.aB3-Y9", false},
      {".x.aB3xY\xE9", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::IsAtomicTempName(c.name), c.temp) << c.name;
}

TEST_F(PathsTest, StaleTemporariesAreRemovedAndNothingElse) {
  std::filesystem::create_directories("Mail/.kept.AAAAAA");  // a folder, whatever its name
  for (const char* name : {".a.in.Xy12Z9", ".popusers.ini.000000", ".x.mhd", ".hidden", "a.in", "b.mhd.Xy12Z9"}) {
    Put(std::string("Mail/") + name, "");
  }
  // The two are .a.in.Xy12Z9 and .popusers.ini.000000. b.mhd.Xy12Z9 lacks the leading dot, and the
  // suffix of .x.mhd is too short.
  EXPECT_EQ(platform::RemoveStaleTempFiles("mail"), 2);
  EXPECT_EQ(Entries("Mail"), (Names{".hidden", ".kept.AAAAAA", ".x.mhd", "a.in", "b.mhd.Xy12Z9"}));
  EXPECT_EQ(platform::RemoveStaleTempFiles("mail"), 0);
  // A missing folder counts as nothing removed, not as an error.
  EXPECT_EQ(platform::RemoveStaleTempFiles("missing"), 0);
}

}  // namespace
