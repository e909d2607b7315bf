// The spool's envelope format: the bytes each writer has always stored, the
// reading back as the text-mode readers read it, and the one reading of a
// recipient line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/spool.h"
#include "platform/text_file.h"
#include "file_helpers.h"
#include "loop_helpers.h"

using namespace std::string_literals;

namespace {

const std::string kBase = "200012312359597_0042";

// What every reader of the envelope did before there was one reader: a
// text-mode file read line by line until a read reaches the end.
std::vector<std::string> LinesAsTextFileReadsThem(const std::string& stored) {
  testing_support::Put("envelope.mhd", stored);
  platform::TextFile file;
  std::vector<std::string> lines;
  if (!file.Open("envelope.mhd", platform::FileMode::Read)) return {"(not opened)"};
  std::string line;
  while (file.ReadLine(line) && !file.AtEof()) lines.push_back(line);
  return lines;
}

}  // namespace

// Each writer's envelope as it stored it, written now through the one writer.
TEST(Envelope, WritersStoreTheirBytes) {
  // Reception: the head at MAIL FROM, each received line appended as sent.
  std::string reception = EnvelopeHeadBytes(NewEnvelope(kBase, "MAIL FROM:<a@example.org>\r\n")) +
                          EnvelopeLineBytes("RCPT TO:<b@example.org>\r\n") + EnvelopeLineBytes("RCPT TO:<c@x.test>\n");
  EXPECT_EQ(reception,
            "1\r\r\n20001231235959\r\r\nMAIL FROM:<a@example.org>\r\r\nRCPT TO:<b@example.org>\r\r\n"
            "RCPT TO:<c@x.test>\r\n");

  // A message of the server's own: lines it formats itself.
  Envelope own = NewEnvelope(kBase, EnvelopeLine("MAIL FROM:<>"));
  own.recipientLines.push_back(EnvelopeLine("RCPT TO:<a@example.org>"));
  EXPECT_EQ(EnvelopeBytes(own), "1\r\r\n20001231235959\r\r\nMAIL FROM:<>\r\r\nRCPT TO:<a@example.org>\r\r\n");

  // Routing and the relay: the next count, lines 2 and 3 as read, the kept
  // recipients as formatted lines.
  Envelope next{7, "20001231235959\r\n", "MAIL FROM:<a@example.org>\n", {EnvelopeLine("rcpt to:<c@x.test>")}};
  EXPECT_EQ(EnvelopeBytes(next), "7\r\r\n20001231235959\r\r\nMAIL FROM:<a@example.org>\r\nrcpt to:<c@x.test>\r\r\n");
}

TEST(Envelope, StoredBytesReadBackIntoTheSameEnvelopeAndBytes) {
  const std::string stored =
      "2\r\r\n20001231235959\r\r\nMAIL FROM:<a@example.org>\r\r\nRCPT TO:<b@x.test>\r\r\n"
      "RCPT TO:<c@y.test>\r\n";
  Envelope envelope = ParseEnvelope(stored);
  EXPECT_EQ(envelope, (Envelope{2,
                                "20001231235959\r\n",
                                "MAIL FROM:<a@example.org>\r\n",
                                {"RCPT TO:<b@x.test>\r\n", "RCPT TO:<c@y.test>\n"}}));
  EXPECT_EQ(EnvelopeBytes(envelope), stored);
}

// The reader must take exactly the lines the text-mode readers took, or a
// damaged file would route differently than it used to.
TEST(Envelope, LinesAreTheTextModeReadersLines) {
  testing_support::ScopedTempDir dir;
  const std::string x254(254, 'x'), x300(300, 'x');
  struct Case {
    const char* label;
    std::string stored;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty file", "", {}},
      {"stored CR CR LF reads as CR LF", "1\r\r\nB\r\r\n", {"1\r\n", "B\r\n"}},
      {"bare LF and lone CR", "a\nb\rc\r\n", {"a\n", "b\rc\n"}},
      {"last line without line end is left out", "1\r\nhalf", {"1\n"}},
      {"a long line comes in pieces", x300 + "\r\n", {x254, std::string(46, 'x') + "\n"}},
      {"a full piece at the very end is a line", x254, {x254}},
      {"a full piece ending in the last CR is not", std::string(253, 'x') + "\r", {}},
      {"a full piece ending in a CR mid-file",
       std::string(253, 'x') + "\rz\r\n",
       {std::string(253, 'x') + "\r", "z\n"}},
      {"a NUL byte is a character", "a\0b\r\n"s, {"a\0b\n"s}},
      {"a CR ending the file", "1\r\n\r", {"1\n"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadEnvelopeLines(c.stored), c.lines) << c.label;
    EXPECT_EQ(ReadEnvelopeLines(c.stored), LinesAsTextFileReadsThem(c.stored)) << c.label;
  }
}

TEST(Envelope, CountIsLineOnesLeadingNumber) {
  struct Case {
    const char* label;
    std::string stored;
    std::optional<std::int32_t> count;
  } cases[] = {
      {"as written", "5\r\r\n", 5},
      {"stored with a plain CR LF", "12\r\n", 12},
      {"blanks and trailing text", " 3 passes\r\n", 3},
      {"negative", "-2\r\n", -2},
      {"beyond 32 bits, clamped", "99999999999\r\n", 2147483647},
      {"no number", "x\r\n", std::nullopt},
      {"empty line", "\r\n", std::nullopt},
      {"no line at all", "", std::nullopt},
      {"only an unended line", "4", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseEnvelope(c.stored).count, c.count) << c.label;
  EXPECT_EQ(NextPassCount(2), 3);
  EXPECT_EQ(NextPassCount(2147483647), 2147483647);
}

// One reading of a recipient line for the relay check, routing and the
// relay: the last '<', '@' and '>' decide, in that order only.
TEST(Envelope, RecipientLines) {
  struct Case {
    const char* label;
    std::string line;
    bool readable;
    const char* user;
    const char* host;
    std::string text;
  } cases[] = {
      {"plain", "RCPT TO:<bob@example.org>\n", true, "bob", "example.org", "RCPT TO:<bob@example.org>\n"},
      {"line end as read", "RCPT TO:<bob@example.org>\r\n", true, "bob", "example.org", "RCPT TO:<bob@example.org>"},
      {"two at signs", "RCPT TO:<a@b@example.org>\r\n", true, "a@b", "example.org", "RCPT TO:<a@b@example.org>"},
      {"host past a closed address", "RCPT TO:<bob@example.org>@remote.test>\r\n", true, "bob@example.org>",
       "remote.test", "RCPT TO:<bob@example.org>@remote.test>"},
      {"last bracket pair wins", "RCPT TO:<far@remote.test\r<bob@example.org>\r\n", true, "bob", "example.org",
       "RCPT TO:<far@remote.test\r<bob@example.org>"},
      {"after a NUL byte", "RCPT TO:<far@remote.test>\0<bob@example.org>\r\n"s, true, "bob", "example.org",
       "RCPT TO:<far@remote.test>\0<bob@example.org>"s},
      {"empty host", "RCPT TO:<bob@>\r\n", true, "bob", "", "RCPT TO:<bob@>"},
      {"empty user", "RCPT TO:<@example.org>\r\n", true, "", "example.org", "RCPT TO:<@example.org>"},
      {"no closing bracket", "RCPT TO:<far@remote.test\r\n", false, "", "", "RCPT TO:<far@remote.test"},
      {"no brackets", "RCPT TO:far@remote.test\r\n", false, "", "", "RCPT TO:far@remote.test"},
      {"at sign after the brackets", "RCPT TO:<far>@remote.test\r\n", false, "", "", "RCPT TO:<far>@remote.test"},
      {"at sign before the brackets", "rcpt to:far@remote.test<bob>\r\n", false, "", "",
       "rcpt to:far@remote.test<bob>"},
      {"parameter with an at sign", "RCPT TO:<far@remote.test> ORCPT=rfc822;x@y\r\n", false, "", "",
       "RCPT TO:<far@remote.test> ORCPT=rfc822;x@y"},
      {"reversed brackets", "RCPT TO:>bob@example.org<\r\n", false, "", "", "RCPT TO:>bob@example.org<"},
      {"no at sign", "RCPT TO:<bob>\r\n", false, "", "", "RCPT TO:<bob>"},
      {"empty line", "\r\n", false, "", "", ""},
  };
  for (const Case& c : cases) {
    RecipientLine got = ReadRecipientLine(c.line);
    EXPECT_EQ(got.readable, c.readable) << c.label;
    EXPECT_EQ(got.user, c.user) << c.label;
    EXPECT_EQ(got.host, c.host) << c.label;
    EXPECT_EQ(got.text, c.text) << c.label;
    if (got.readable) {
      EXPECT_EQ(BracketedAddress(got), "<"s + c.user + "@" + c.host + ">") << c.label;
    }
  }
}
