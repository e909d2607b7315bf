// Stored message bytes to wire bytes, the way the transfer threads read and
// convert them: chunks of up to 253 bytes through the next LF, the byte
// before each chunk's LF dropped, and nothing of a read that meets the end.
#include <gtest/gtest.h>

#include <string>

#include "mailbox/mail_fetch.h"
#include "mailbox/mailbox_folder.h"

#include <algorithm>
#include <vector>

#include "file_helpers.h"
#include "loop_helpers.h"

namespace {

using testing_support::Put;
using testing_support::ScopedTempDir;

// What a transfer of the file sends.
std::string WireOf(const std::string& path) {
  StoredChunkReader reader(path);
  std::string chunk, wire;
  WireConverter converter;
  while (reader.Next(chunk)) converter.Chunk(wire, chunk);
  converter.Finish(wire);
  return wire;
}

std::string Bytes(const char* text, std::size_t n) { return std::string(text, n); }

TEST(MailFetchWire, StoredFilesTable) {
  const std::string x251(251, 'x'), x253(253, 'x'), x300(300, 'x');
  struct Case {
    const char* label;
    std::string stored, wire;
  } cases[] = {
      {"CR CR LF lines become CR LF", "Subject: a\r\r\n\r\r\nbody\r\r\n.\r\r\n", "Subject: a\r\n\r\nbody\r\n.\r\n"},
      {"a bare LF still costs the byte before it", "ab\ncd\r\n", "a\ncd\n"},
      {"a 300-byte line goes out whole: a 253-byte piece as it is, then the rest", x300 + "\r\r\n", x300 + "\r\n"},
      {"the split falls between CR CR and LF: still one CR LF", x251 + "\r\r\nz\r\r\n", x251 + "\r\nz\r\n"},
      {"a file of one LF", "\n", "\n"},
      {"a last line without line end is not sent", "one\r\r\nlast", "one\r\n"},
      {"a 253-byte piece is sent, the short rest at the end is not", x300, x253},
      {"exactly 253 bytes without line end: one whole chunk", x253, x253},
      {"an empty file sends nothing", "", ""},
      {"NUL bytes go out like any byte", Bytes("a\0b\r\r\n\0\r\r\n", 10), Bytes("a\0b\r\n\0\r\n", 8)},
  };
  ScopedTempDir dir;
  for (const Case& c : cases) {
    Put("m.in", c.stored);
    EXPECT_EQ(WireOf("m.in"), c.wire) << c.label;
  }
}

TEST(MailFetchWire, ChunksAreReadUpToTheLineEndOr253Bytes) {
  ScopedTempDir dir;
  Put("m.in", "ab\r\r\n" + std::string(260, 'y') + "\r\r\n");
  StoredChunkReader reader("m.in");
  ASSERT_TRUE(reader.IsOpen());
  std::string chunk;
  ASSERT_TRUE(reader.Next(chunk));
  EXPECT_EQ(chunk, "ab\r\r\n");
  ASSERT_TRUE(reader.Next(chunk));
  EXPECT_EQ(chunk, std::string(253, 'y'));
  ASSERT_TRUE(reader.Next(chunk));
  EXPECT_EQ(chunk, std::string(7, 'y') + "\r\r\n");
  EXPECT_FALSE(reader.Next(chunk));
  EXPECT_EQ(chunk, "");
  EXPECT_FALSE(reader.Next(chunk)) << "the end stays the end";
}

TEST(MailFetchWire, AMissingFileSendsNothing) {
  ScopedTempDir dir;
  StoredChunkReader missing("gone.in");
  EXPECT_FALSE(missing.IsOpen());
  std::string chunk = "left over";
  EXPECT_FALSE(missing.Next(chunk));
  EXPECT_EQ(chunk, "");
}

// A chunk boundary inside a stored line end: lines of 251 + 253k characters
// are 253-byte pieces, then an LF alone. Every stored CR CR LF must leave as
// CR LF whatever the line length, by chunks and by spans alike.
TEST(MailFetchWire, LineEndsCutByAChunkBoundaryLeaveAsCrLf) {
  ScopedTempDir dir;
  for (std::size_t length = 240; length <= 520; ++length) {
    const std::string line(length, 'x');
    Put("m.in", line + "\r\r\n" + line + "\r\r\n" + line + "\r\r\n.\r\r\n");
    const std::string wire = line + "\r\n" + line + "\r\n" + line + "\r\n.\r\n";
    ASSERT_EQ(WireOf("m.in"), wire) << "line length " << length;
    std::string spans;
    StoredChunkReader reader("m.in");
    while (reader.AppendWire(spans, spans.size() + 1 + length % 7)) {
    }
    ASSERT_EQ(spans, wire) << "line length " << length;
  }
}

TEST(MailFetchWire, AppendWireChunkTable) {
  struct Case {
    std::string chunk, wire;
  } cases[] = {
      {"line\r\r\n", "line\r\n"}, {"line\r\n", "line\n"}, {"\r\n", "\n"}, {"\n", "\n"}, {"piece", "piece"}, {"", ""},
      {"piece\r", "piece\r"},
  };
  for (const Case& c : cases) {
    std::string out = "before|";
    AppendWireChunk(out, c.chunk);
    EXPECT_EQ(out, "before|" + c.wire) << testing::PrintToString(c.chunk);
  }
}

}  // namespace

// The transfers scan spans rather than bytes; on the wire that must be the
// very same bytes as reading chunk by chunk.
TEST(MailFetchWire, SpanScanningGivesTheChunkByChunkBytes) {
  testing_support::ScopedTempDir dir;
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  for (int round = 0; round < 40; ++round) {
    std::string stored;
    std::size_t size = round < 5 ? static_cast<std::size_t>(round) : 1 + next() % 300000;
    while (stored.size() < size) {
      unsigned r = next() % 100;
      if (r < 4) {
        stored += "\r\r\n";
      } else if (r < 6) {
        stored += '\n';
      } else if (r < 7) {
        stored += std::string(200 + next() % 400, 'L');  // lines over 253 bytes
      } else {
        stored += static_cast<char>(next() % 256);
      }
    }
    testing_support::Put("m.in", stored);
    std::string expected = WireOf("m.in");

    std::string got;
    StoredChunkReader by_span("m.in");
    std::size_t want = 1 + next() % 70000;
    while (by_span.AppendWire(got, got.size() + want)) {
    }
    ASSERT_EQ(got.size(), expected.size()) << "round " << round;
    ASSERT_TRUE(got == expected) << "round " << round;
  }
}

TEST(MailboxOrder, ArrivalOrderWithinOneSecond) {
  std::vector<std::string> names = {
      "20261218120000100_0042.in", "20261218120000999_0042.in", "20261218115959999_0001.in", "202612181200010_0007.in",
      "20261218120000005_0042.in", "2026121812000059_0042.in",  "20261218120000_x.in",       "hand-placed.in"};
  std::sort(names.begin(), names.end(), MailboxNameLess);
  EXPECT_EQ(names, (std::vector<std::string>{"20261218115959999_0001.in", "20261218120000005_0042.in",
                                             "2026121812000059_0042.in", "20261218120000100_0042.in",
                                             "20261218120000999_0042.in", "20261218120000_x.in",
                                             "202612181200010_0007.in", "hand-placed.in"}));
}

TEST(MailboxOrder, SortingGivesTheSameOrderWhateverTheFolderGaveFirst) {
  // "…59_" and "…059_" have the same arrival order; byte order decides.
  std::vector<std::string> a = {"2026121812000059_0042.in", "20261218120000059_0042.in", "20261218120000100_0001.in",
                                "hand-placed.in"};
  std::vector<std::string> b = {a[3], a[1], a[2], a[0]};
  SortMailboxNames(a);
  SortMailboxNames(b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, (std::vector<std::string>{"20261218120000059_0042.in", "2026121812000059_0042.in",
                                         "20261218120000100_0001.in", "hand-placed.in"}));
}
