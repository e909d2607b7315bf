// Text files: CR LF translation both ways, fgets-style line reads and end of
// file, open modes, new-file permissions and reported write failures.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "platform/text_file.h"

#include "file_helpers.h"
#include "loop_helpers.h"

namespace {

using platform::FileMode;
using platform::TextFile;

using testing_support::ModeOf;
using testing_support::Put;
using testing_support::Slurp;

// Builds a string with an explicit length, since NUL bytes in a literal would otherwise cut it
// short.
std::string S(const char* bytes, std::size_t n) { return std::string(bytes, n); }

// The operation the fault hook refuses, for paths ending in "bad.txt".
const char* g_failing_op = nullptr;
// The operation is compared as text, not by pointer, and files with other names are let through,
// so one test can use a good and a bad file together.
bool FailBadFile(const char* op, const std::string& path) {
  return g_failing_op != nullptr && std::string(op) == g_failing_op && path.ends_with("bad.txt");
}

class TextFileTest : public ::testing::Test {
 protected:
  // Both are reset here rather than at the end of a test because a failed ASSERT leaves the test
  // body early, and the globals would carry the fault into the next test.
  void TearDown() override {
    platform::SetFileFaultHook(nullptr);
    g_failing_op = nullptr;
  }
  testing_support::ScopedTempDir dir_;  // the current folder for the test
  // Refers into dir_, so it must be declared after it.
  const std::string& folder_ = dir_.path();
};

TEST_F(TextFileTest, WriteTranslatesOnlyLineFeeds) {
  struct Case {
    std::string written;
    bool raw;
    std::string stored;
  };
  // Each LF gets a CR in front even when one is there already, so "a\r\n" is stored as "a\r\r\n".
  // A lone CR and NUL bytes pass unchanged, and raw mode changes nothing.
  const Case cases[] = {
      {"a\n", false, "a\r\n"},
      {"a\r\n", false, "a\r\r\n"},
      {"\n\n", false, "\r\n\r\n"},
      {"a\rb", false, "a\rb"},
      {S("a\0b\n\0", 5), false, S("a\0b\r\n\0", 6)},
      {"", false, ""},
      {"a\nb\r\n", true, "a\nb\r\n"},
  };
  for (const Case& c : cases) {
    TextFile f;
    ASSERT_TRUE(f.Open("out.txt", FileMode::Write, c.raw));
    EXPECT_TRUE(f.Write(c.written));
    // Size counts stored bytes, not written ones: "a\n" is 2 bytes in and 3 out. It is asked
    // before Close, so it must include what was just written.
    EXPECT_EQ(f.Size(), static_cast<long long>(c.stored.size()));
    EXPECT_TRUE(f.Close());
    EXPECT_EQ(Slurp("out.txt"), c.stored) << testing::PrintToString(c.written);
    // Whole files written at once store the same bytes.
    if (!c.raw) {
      EXPECT_EQ(platform::TextModeBytes(c.written), c.stored) << testing::PrintToString(c.written);
    }
  }
}

TEST_F(TextFileTest, ReadLineTranslatesAndReportsEndOfFile) {
  using Reads = std::vector<std::pair<std::string, bool>>;  // line, AtEof after it
  struct Case {
    std::string stored;
    bool raw;
    Reads reads;  // then one more read fails with AtEof set
  };
  const std::string x300(300, 'x');
  // A read returns at most 254 characters, counted after CR LF has become LF. So 253 x and a line
  // end fit in one read, while 254 x fill it and leave "\n" for the next. AtEof turns true only
  // when a read runs into the end: after "ab\n" it is still false, after "ab" it is true, and
  // after "a\r" too, as the search for an LF meets the end.
  const Case cases[] = {
      {"ab\n", false, {{"ab\n", false}}},
      {"ab\r\n", false, {{"ab\n", false}}},
      {"ab", false, {{"ab", true}}},
      {"", false, {}},
      {"a\r\r\n", false, {{"a\r\n", false}}},
      {"a\rb\r\n", false, {{"a\rb\n", false}}},
      {"a\r", false, {{"a\r", true}}},
      {"\r\n\r\nlast", false, {{"\n", false}, {"\n", false}, {"last", true}}},
      {S("a\0b\r\n\0", 6), false, {{S("a\0b\n", 4), false}, {S("\0", 1), true}}},
      {x300 + "\r\n", false, {{std::string(254, 'x'), false}, {std::string(46, 'x') + "\n", false}}},
      {std::string(253, 'x') + "\r\n", false, {{std::string(253, 'x') + "\n", false}}},
      {std::string(254, 'x') + "\r\n", false, {{std::string(254, 'x'), false}, {"\n", false}}},
      {"a\r\nb", true, {{"a\r\n", false}, {"b", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.stored));
    Put("in.txt", c.stored);
    TextFile f;
    ASSERT_TRUE(f.Open("in.txt", FileMode::Read, c.raw));
    std::string line, all;
    for (const auto& [want, eof] : c.reads) {
      ASSERT_TRUE(f.ReadLine(line));
      EXPECT_EQ(line, want);
      EXPECT_EQ(f.AtEof(), eof);
      all += line;
    }
    // A whole file translated at once gives the text the reads delivered.
    if (!c.raw) {
      EXPECT_EQ(platform::TextModeText(c.stored), all);
    }
    // Even a file ending in a full line needs this extra read before the end shows, and the read
    // delivers nothing.
    EXPECT_FALSE(f.ReadLine(line));
    EXPECT_TRUE(f.AtEof());
    EXPECT_TRUE(f.Close());
  }
}

TEST_F(TextFileTest, WrittenTextReadsBackAsWritten) {
  // The 19 bytes include the literal's closing NUL. The text therefore ends in an unfinished line,
  // and the last successful read returns just that NUL.
  const std::string text = S("one\r\ntwo\rthree\n\0\n\n", 19);
  TextFile w;
  ASSERT_TRUE(w.Open("round.txt", FileMode::Write));
  ASSERT_TRUE(w.Write(text));
  ASSERT_TRUE(w.Close());
  TextFile r;
  ASSERT_TRUE(r.Open("round.txt", FileMode::Read));
  std::string all, line;
  while (r.ReadLine(line)) all += line;
  EXPECT_EQ(all, text);
}

TEST_F(TextFileTest, ReadBytesIsRawAndReadWholeFileKeepsEveryByte) {
  const std::string stored = S("a\r\nb\0\r", 6);
  Put("in.txt", stored);
  TextFile f;
  // The name differs from the stored one in case only, and must still find the file.
  ASSERT_TRUE(f.Open("IN.TXT", FileMode::Read));
  char buf[16];
  // The read asks for 16 bytes and gets the 6 there are, with CR LF untouched even though the file
  // is not open in raw mode; the short count sets AtEof.
  EXPECT_EQ(f.ReadBytes(buf, sizeof buf), stored.size());
  EXPECT_EQ(std::string(buf, stored.size()), stored);
  EXPECT_TRUE(f.AtEof());
  EXPECT_EQ(f.Size(), 6);

  std::string whole;
  EXPECT_TRUE(platform::ReadWholeFile("In.Txt", whole));
  EXPECT_EQ(whole, stored);
  EXPECT_FALSE(platform::ReadWholeFile("missing.txt", whole));
}

TEST_F(TextFileTest, OpenModes) {
  TextFile f;
  EXPECT_FALSE(f.Open("missing.txt", FileMode::Read));
  // ReadWrite needs an existing file, just as Read does, and a failed open must not create one.
  EXPECT_FALSE(f.Open("missing.txt", FileMode::ReadWrite));
  EXPECT_FALSE(std::filesystem::exists("missing.txt"));
  EXPECT_FALSE(f.IsOpen());

  // Append creates, then every write goes to the end.
  ASSERT_TRUE(f.Open("log.txt", FileMode::Append));
  ASSERT_TRUE(f.Write("a\n"));
  ASSERT_TRUE(f.Close());
  ASSERT_TRUE(f.Open("log.txt", FileMode::Append));
  ASSERT_TRUE(f.Write("b\n"));
  ASSERT_TRUE(f.Close());
  EXPECT_EQ(Slurp("log.txt"), "a\r\nb\r\n");

  // Write truncates an existing file.
  ASSERT_TRUE(f.Open("log.txt", FileMode::Write));
  // Nothing is written in between, so it is the open itself that empties the file.
  ASSERT_TRUE(f.Close());
  EXPECT_EQ(Slurp("log.txt"), "");
}

TEST_F(TextFileTest, ReadWriteSwitchesDirectionAtTheCurrentPosition) {
  Put("rw.txt", "one\r\ntwo\r\n");
  TextFile f;
  ASSERT_TRUE(f.Open("rw.txt", FileMode::ReadWrite));
  std::string line;
  ASSERT_TRUE(f.ReadLine(line));
  EXPECT_EQ(line, "one\n");
  // The first line took 5 bytes, CR LF included, so "T" replaces the "t" at offset 5 and the next
  // read goes on with "wo". Bytes read ahead into a buffer must not shift that position.
  ASSERT_TRUE(f.Write("T"));
  ASSERT_TRUE(f.ReadLine(line));
  EXPECT_EQ(line, "wo\n");
  // At the end: the write appends and a further read finds nothing.
  ASSERT_TRUE(f.Write("3\n"));
  EXPECT_FALSE(f.ReadLine(line));
  ASSERT_TRUE(f.Close());
  EXPECT_EQ(Slurp("rw.txt"), "one\r\nTwo\r\n3\r\n");

  // A lone CR was found by looking one byte ahead; the write must land on
  // that byte, not after it.
  Put("rw.txt", "a\rbc");
  ASSERT_TRUE(f.Open("rw.txt", FileMode::ReadWrite));
  // The limit of 2 characters stops the read right after the CR, at offset 2. "Z" then replaces
  // the "b" there, and "c" is left to read.
  ASSERT_TRUE(f.ReadLine(line, 2));
  EXPECT_EQ(line, "a\r");
  ASSERT_TRUE(f.Write("Z"));
  ASSERT_TRUE(f.ReadLine(line));
  EXPECT_EQ(line, "c");
  ASSERT_TRUE(f.Close());
  EXPECT_EQ(Slurp("rw.txt"), "a\rZc");
}

TEST_F(TextFileTest, NewFilesGetTheirModeWhateverTheUmask) {
  // With a mask of 0, a mode left to the system's default could come out wider than 0644; with 077
  // below, it would come out as 0600. Checking both shows the mode is set apart from the mask.
  const mode_t old_mask = ::umask(0);
  TextFile f;
  ASSERT_TRUE(f.Open("open.txt", FileMode::Write));
  ASSERT_TRUE(f.Close());
  // The fourth argument asks for a file only its owner can read and write; the third is the raw
  // flag.
  ASSERT_TRUE(f.Open("private.txt", FileMode::Append, false, true));
  ASSERT_TRUE(f.Close());
  ::umask(077);
  ASSERT_TRUE(f.Open("open2.txt", FileMode::Write, true));
  ASSERT_TRUE(f.Close());
  ::umask(old_mask);
  EXPECT_EQ(ModeOf("open.txt"), 0644u);
  EXPECT_EQ(ModeOf("private.txt"), 0600u);
  EXPECT_EQ(ModeOf("open2.txt"), 0644u);

  // An existing file keeps its mode.
  ASSERT_EQ(::chmod("open.txt", 0640), 0);
  // The private flag is given again but counts only for a file being created, so 0640 stays and
  // does not become 0600.
  ASSERT_TRUE(f.Open("open.txt", FileMode::Write, false, true));
  ASSERT_TRUE(f.Close());
  EXPECT_EQ(ModeOf("open.txt"), 0640u);
}

TEST_F(TextFileTest, InjectedFaultsAreReported) {
  platform::SetFileFaultHook(FailBadFile);
  TextFile f;

  g_failing_op = "write";
  ASSERT_TRUE(f.Open("good.txt", FileMode::Write));
  EXPECT_TRUE(f.Write("fine\n"));
  EXPECT_TRUE(f.Close());
  ASSERT_TRUE(f.Open("bad.txt", FileMode::Write));
  // The refusal shows in the Write call itself, not only at Close.
  EXPECT_FALSE(f.Write("x\n"));
  g_failing_op = nullptr;
  EXPECT_FALSE(f.Write("y\n"));  // sticky
  EXPECT_TRUE(f.Failed());
  // Close repeats the earlier failure, so a caller that checks only Close still learns that the
  // file is incomplete.
  EXPECT_FALSE(f.Close());

  g_failing_op = "sync";
  ASSERT_TRUE(f.Open("bad.txt", FileMode::Write));
  // Opening again cleared the old failure. The write succeeds here, and the refused sync alone
  // makes Close report false.
  EXPECT_TRUE(f.Write("x\n"));
  EXPECT_FALSE(f.Sync());
  EXPECT_FALSE(f.Close());

  g_failing_op = "create";
  // The file is left from the steps above. It has to go first, or the last check could not show
  // that a refused create leaves nothing behind.
  std::filesystem::remove("bad.txt");
  EXPECT_FALSE(f.Open("bad.txt", FileMode::Write));
  EXPECT_FALSE(f.Open("bad.txt", FileMode::Append));
  EXPECT_FALSE(std::filesystem::exists("bad.txt"));

  g_failing_op = nullptr;
  // The same object must work again after its failed opens.
  ASSERT_TRUE(f.Open("bad.txt", FileMode::Write));
  EXPECT_TRUE(f.Write("x\n"));
  EXPECT_TRUE(f.Sync());
  EXPECT_TRUE(f.Close());
  EXPECT_FALSE(f.Close());  // nothing left to close
}

TEST_F(TextFileTest, MovedFileKeepsWorking) {
  TextFile a;
  ASSERT_TRUE(a.Open("m.txt", FileMode::Write));
  // The open file passes to b, and a must report itself closed, or two objects would own one file.
  TextFile b(std::move(a));
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move): the moved-from state is tested
  EXPECT_FALSE(a.IsOpen());
  ASSERT_TRUE(b.Write("1\n"));
  TextFile c;
  // Move assignment goes into an object that was never opened. The write made through b must come
  // out before the one made through c, with neither lost nor stored twice.
  c = std::move(b);
  ASSERT_TRUE(c.Write("2\n"));
  ASSERT_TRUE(c.Close());
  EXPECT_EQ(Slurp("m.txt"), "1\r\n2\r\n");
}

}  // namespace
