// The console's byte-level input: what one read does to the pending input,
// what goes back as echo, and when a line is complete.
#include <gtest/gtest.h>

#include <string>

#include "console/telnet_input.h"

namespace {

using Kind = TelnetInputStep::Kind;

// Gives the kinds as text so that a failed comparison prints a name rather than a number.
const char* KindName(Kind kind) {
  switch (kind) {
    case TelnetInputStep::Ignored: return "Ignored";
    case TelnetInputStep::Erased: return "Erased";
    case TelnetInputStep::Collected: return "Collected";
    case TelnetInputStep::Discarded: return "Discarded";
    case TelnetInputStep::Line: return "Line";
  }
  return "?";
}

// The length is passed because a NUL would end the text early: "help\r\0" has to arrive as 6
// bytes.
std::string Bytes(const char* text, std::size_t n) { return std::string(text, n); }

}  // namespace

TEST(TelnetInput, OneReadTable) {
  // One byte below the limit and exactly at it. With a CR added, the first makes 240 bytes and is
  // a line, the second makes 241 and is dropped.
  const std::string a239(239, 'a'), a240(240, 'a');
  // Each row is a single read. What has to survive until the next read is in the pending text, so
  // the split-line rows hand their pendingAfter on as the following row's pendingBefore.
  struct Case {
    const char* label;
    // Telnet commands are taken out of the read before the rest is judged: in "\xff\xfb\x01x\r\n"
    // three bytes go and "x\r\n" remains, which completes "ab" to "abx". A backspace erases only
    // when it is the whole read; in "a\b" it is kept as text.
    std::string pendingBefore, read;
    // Suppresses the echo only. Typing is still collected, erased and completed into lines in the
    // same way.
    bool noEcho;
    // An empty line is still a Line when it comes as CR LF, while a lone LF on empty pending text
    // is Ignored, or a CR and LF sent in two reads would count as two lines.
    Kind kind;
    // The echo covers this read alone, without a trailing line end, while `line` also has what was
    // pending: "l" after "he" echoes "l". Erasing echoes "\b \b", which steps back, blanks the
    // character and steps back again. Input dropped for its length is still echoed.
    std::string echo, line, pendingAfter;
  } cases[] = {
      {"empty read", "ab", "", false, TelnetInputStep::Ignored, "", "", "ab"},
      // RFC 854: Telnet commands are no typing; what is typed beside them is.
      {"negotiation only", "ab", "\xff\xfd\x01\xff\xfd\x03", false, TelnetInputStep::Ignored, "", "", "ab"},
      {"answers and the first key in one read", "",
       "\xff\xfd\x01\xff\xfd\x03"
       "a",
       false, TelnetInputStep::Collected, "a", "", "a"},
      {"IAC first, a line after it", "ab", "\xff\xfb\x01x\r\n", false, TelnetInputStep::Line, "x", "abx", ""},
      {"sub-negotiation dropped", "",
       "\xff\xfa\x18\x01\xff\xf0"
       "k",
       false, TelnetInputStep::Collected, "k", "", "k"},
      {"IAC IAC is the data byte 255", "", "a\xff\xff", false, TelnetInputStep::Collected, "a\xff", "", "a\xff"},
      {"IAC NOP dropped", "",
       "\xff\xf1"
       "a",
       false, TelnetInputStep::Collected, "a", "", "a"},
      {"NUL first", "ab", Bytes("\0x\r", 3), false, TelnetInputStep::Ignored, "", "", "ab"},
      {"a command cut off at the end of the read", "", "a\xff", false, TelnetInputStep::Collected, "a", "", "a"},
      {"BS on empty pending", "", "\b", false, TelnetInputStep::Ignored, "", "", ""},
      {"DEL on empty pending", "", "\x7f", false, TelnetInputStep::Ignored, "", "", ""},
      {"BS on pending", "helx", "\b", false, TelnetInputStep::Erased, "\b \b", "", "hel"},
      {"DEL on pending", "helx", "\x7f", false, TelnetInputStep::Erased, "\b \b", "", "hel"},
      // Unseen typing is erased unseen: a rub-out would eat the prompt.
      {"BS on pending, no echo", "se", "\b", true, TelnetInputStep::Erased, "", "", "s"},
      {"BS inside a longer read is text", "", "a\b", false, TelnetInputStep::Collected, "a\b", "", "a\b"},
      {"one key", "he", "l", false, TelnetInputStep::Collected, "l", "", "hel"},
      {"echo drops the trailing CR LF", "", "help\r\n", false, TelnetInputStep::Line, "help", "help", ""},
      {"echo drops the trailing CR NUL", "", Bytes("help\r\0", 6), false, TelnetInputStep::Line, "help", "help", ""},
      {"echo keeps a CR inside", "", "a\rbc", false, TelnetInputStep::Collected, "a\rbc", "", "a\rbc"},
      {"no echo", "", "Adm1n\r\n", true, TelnetInputStep::Line, "", "Adm1n", ""},
      {"no echo, one key", "Adm", "1", true, TelnetInputStep::Collected, "", "", "Adm1"},
      {"exactly 240 kept", a239, "a", false, TelnetInputStep::Collected, "a", "", a240},
      {"241 dropped", a240, "a", false, TelnetInputStep::Discarded, "a", "", ""},
      // The line end counts towards the 240.
      {"239 and CR is a line", a239, "\r", false, TelnetInputStep::Line, "", a239, ""},
      {"240 and CR is dropped", a240, "\r", false, TelnetInputStep::Discarded, "", "", ""},
      {"CR", "version", "\r", false, TelnetInputStep::Line, "", "version", ""},
      {"CR LF", "", "version\r\n", false, TelnetInputStep::Line, "version", "version", ""},
      {"CR NUL", "version", Bytes("\r\0", 2), false, TelnetInputStep::Line, "", "version", ""},
      // CR and one more byte end the line; that byte goes with the line end.
      {"CR and one other byte", "", "ab\rx", false, TelnetInputStep::Line, "ab\rx", "ab", ""},
      {"CR and two other bytes", "", "ab\rxy", false, TelnetInputStep::Collected, "ab\rxy", "", "ab\rxy"},
      {"bare LF", "", "exit\n", false, TelnetInputStep::Line, "exit", "exit", ""},
      {"bare LF on pending", "exit", "\n", false, TelnetInputStep::Line, "", "exit", ""},
      {"empty line", "", "\r\n", false, TelnetInputStep::Line, "", "", ""},
      // The LF of a CR LF whose CR came alone and already ended the line.
      {"lone LF after a CR line", "", "\n", false, TelnetInputStep::Ignored, "", "", ""},
      {"LF after a CR line, then text", "", "\nhe", false, TelnetInputStep::Collected, "he", "", "he"},
      // A line over several reads, one row per read.
      {"split line, first read", "", "he", false, TelnetInputStep::Collected, "he", "", "he"},
      {"split line, second read", "he", "lp", false, TelnetInputStep::Collected, "lp", "", "help"},
      {"split line, last read", "help", "\r\n", false, TelnetInputStep::Line, "", "help", ""},
  };
  for (const Case& c : cases) {
    // The call changes the pending text in place, so it works on a copy and the row keeps its
    // starting value.
    std::string pending = c.pendingBefore;
    TelnetInputStep step = TakeTelnetRead(pending, c.read, c.noEcho);
    EXPECT_STREQ(KindName(step.kind), KindName(c.kind)) << c.label;
    EXPECT_EQ(step.echo, c.echo) << c.label;
    EXPECT_EQ(step.line, c.line) << c.label;
    // Line and Discarded leave nothing pending, so the next read starts afresh; Ignored leaves the
    // text as it was.
    EXPECT_EQ(pending, c.pendingAfter) << c.label;
  }
}
