/*
 * Checks the reception helpers that need no running server: reading SMTP command lines, finding
 * the end of DATA, storing envelope lines, naming message files and deciding which peers may
 * relay. The cases mostly sit in tables of input and expected answer, run by one loop that prints
 * the failing row. The end-of-data functions keep their state in a buffer the caller owns, which
 * has to be reset before a message and then passed to each read in turn. The envelope test is the
 * one that goes through a real file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "platform/paths.h"
#include "platform/text_file.h"
#include "reception/mail_store.h"
#include "reception/relay_trust.h"
#include "reception/smtp_parse.h"
#include "loop_helpers.h"

using namespace std::string_literals;
using testing_support::ScopedTempDir;

// Matching ignores case and looks only at the start of the line, so "DATAX" still counts as DATA.
// The two-word commands need their second word, which is why "MAIL:<a@b>" is Unknown, but the
// colon after FROM is optional. A leading space or a word cut short, as in "HEL", matches nothing.
TEST(SmtpParse, CommandsByTheirFirstCharacters) {
  struct Case {
    const char* line;
    SmtpCommand command;
  } cases[] = {
      {"HELO client\r\n", SmtpCommand::Helo},
      {"helo\r\n", SmtpCommand::Helo},
      {"EHLO client\r\n", SmtpCommand::Ehlo},
      {"NOOP\r\n", SmtpCommand::Noop},
      {"rset\r\n", SmtpCommand::Rset},
      {"MAIL FROM:<a@b>\r\n", SmtpCommand::MailFrom},
      {"mail from <a@b>\r\n", SmtpCommand::MailFrom},
      {"MAIL:<a@b>\r\n", SmtpCommand::Unknown},
      {"RCPT TO:<a@b>\r\n", SmtpCommand::RcptTo},
      {"rcpt to:x\r\n", SmtpCommand::RcptTo},
      {"DATA\r\n", SmtpCommand::Data},
      {"DATAX\r\n", SmtpCommand::Data},
      {"QUIT\r\n", SmtpCommand::Quit},
      {"VRFY bob\r\n", SmtpCommand::Unknown},
      {"HEL\r\n", SmtpCommand::Unknown},
      {" HELO\r\n", SmtpCommand::Unknown},
      {"starttls\r\n", SmtpCommand::StartTls},
      {"STARTTL\r\n", SmtpCommand::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifySmtpLine(c.line), c.command) << c.line;
}

// The window is the last five bytes seen, whatever the size of the reads.
TEST(SmtpParse, DeclaredSizeAfterTheAddress) {
  // Zero stands for no usable size, whether the parameter is missing or has no digits. A number
  // too large for 64 bits is held at UINT64_MAX, because wrapping round could turn a huge
  // declaration into a small one.
  struct Case {
    const char* label;
    const char* line;
    std::uint64_t size;
  } cases[] = {
      {"none", "MAIL FROM:<a@b>\r\n", 0},
      {"alone", "MAIL FROM:<a@b> SIZE=1234\r\n", 1234},
      {"lower case, among others", "mail from:<a@b> body=8bitmime size=77 x=y\r\n", 77},
      {"inside the address only", "MAIL FROM:<size=9@b>\r\n", 0},
      {"no digits", "MAIL FROM:<a@b> SIZE=x\r\n", 0},
      {"beyond 64 bits", "MAIL FROM:<a@b> SIZE=99999999999999999999999\r\n", UINT64_MAX},
      {"on a later line only", "MAIL FROM:<a@b>\r\nRCPT TO:<c@d> SIZE=5\r\n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(DeclaredMessageSize(c.line), c.size) << c.label;
}

TEST(SmtpParse, BareCommandHasNoParameters) {
  EXPECT_TRUE(IsBareCommand("STARTTLS\r\n", "STARTTLS"));
  EXPECT_TRUE(IsBareCommand("starttls\r\nRSET\r\n", "STARTTLS")) << "only the first line counts";
  EXPECT_FALSE(IsBareCommand("STARTTLS x\r\n", "STARTTLS"));
  EXPECT_FALSE(IsBareCommand("STARTTLSX\r\n", "STARTTLS"));
}

// AdvanceEndOfDataWindow answers for the last byte of the read only. An end followed by QUIT in
// the same read therefore gives false, and it takes FindEndOfData to notice it.
TEST(SmtpParse, EndOfDataWindow) {
  struct Case {
    const char* label;
    std::vector<std::string> reads;
    std::vector<bool> ends;
  } cases[] = {
      {"whole message in one read", {"Hello\r\n.\r\n"}, {true}},
      {"end split over reads", {"Hello\r\n", ".", "\r\n"}, {false, false, true}},
      {"end split byte by byte", {"x\r", "\n", ".", "\r", "\n"}, {false, false, false, false, true}},
      {"lone dot line at the start does not end", {".\r\n"}, {false}},
      {"dot line at the start after CR LF only", {"\r\n.\r\n"}, {true}},
      {"end followed by more bytes", {"Hello\r\n.\r\nQUIT\r\n"}, {false}},
      {"dot-stuffed line", {"Hello\r\n..\r\n"}, {false}},
      {"bare LF ends nothing", {"Hello\n.\n"}, {false}},
  };
  for (const Case& c : cases) {
    // Five bytes and a terminating NUL, which lets the checks below treat the window as a C
    // string.
    char window[6];
    ResetEndOfDataWindow(window);
    // Spaces cannot be taken for CR, LF or a dot, so a fresh window never supplies part of an end.
    EXPECT_STREQ(window, "     ");
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      EXPECT_EQ(AdvanceEndOfDataWindow(window, c.reads[i]), c.ends[i]) << c.label << " read " << i;
      EXPECT_EQ(std::strlen(window), 5u) << c.label;
    }
  }
  char window[6];
  ResetEndOfDataWindow(window);
  // Three bytes push out three of the five spaces. The two that remain stand where CR LF would
  // have to be, so a dot line at the very start is not an end.
  AdvanceEndOfDataWindow(window, ".\r\n");
  EXPECT_EQ(std::string(window), "  .\r\n");
}

// Byte by byte, the end is found where it falls, also mid-read, and what
// follows it is left for the caller.
TEST(SmtpParse, EndOfDataFoundWithinARead) {
  struct Case {
    const char* label;
    std::vector<std::string> reads;
    // The offset is one past the end sequence, counted within the last read. "body" and CR LF,
    // dot, CR LF make 4 + 5 = 9; when split, only the final CR LF lies in the last read, giving 2.
    std::size_t lastOffset;  // FindEndOfData's answer for the last read
  } cases[] = {
      {"end then a command", {"body\r\n.\r\nQUIT\r\n"}, 9},
      {"end at the very end", {"body\r\n.\r\n"}, 9},
      {"end split over reads", {"body\r", "\n.", "\r\nQUIT\r\n"}, 2},
      {"lone dot at the start is no end", {".\r\nQUIT\r\n"}, std::string::npos},
      {"dot-stuffed line is no end", {"a\r\n..\r\nb"}, std::string::npos},
      {"no end at all", {"just text"}, std::string::npos},
  };
  for (const Case& c : cases) {
    char window[6];
    ResetEndOfDataWindow(window);
    std::size_t found = std::string::npos;
    // Earlier answers are overwritten on purpose, but those reads must still be fed in, since the
    // window carries their bytes forward.
    for (const std::string& read : c.reads) found = FindEndOfData(window, read);
    EXPECT_EQ(found, c.lastOffset) << c.label;
  }
}

// The relay check reads each received line; routing reads it back from the
// envelope file. Both must see the same bytes, or they disagree on a host.
TEST(SmtpParse, EnvelopeLinesReadBackAsReceived) {
  ScopedTempDir dir;
  // Each entry ends in LF, which the check on line.back() relies on. The s suffix keeps the bytes
  // after the embedded NUL, and the long address makes a line of 9 + 216 + 13 + 2 = 240 bytes.
  const std::string kPending[] = {
      "RCPT TO:<bob@example.org>\r\n",
      "RCPT TO:<bob@example.org>\n",
      "RCPT TO:<far@remote.test\r<bob@example.org>\r\r\n",
      "RCPT TO:<far@remote.test>\0<bob@example.org>\r\nRCPT TO:<x@y>\n"s,
      "RCPT TO:<" + std::string(216, 'a') + "@example.org>\r\n",  // the longest command line
      "\r\n\n\r\r\n",
  };
  for (const std::string& pending : kPending) {
    ASSERT_TRUE(AppendEnvelopeBytes("envelope", EnvelopeLineBytes(pending)));
    std::string stored;
    ASSERT_TRUE(platform::ReadWholeFile("envelope", stored));
    std::string read_back;
    for (const std::string& line : ReadEnvelopeLines(stored)) {
      EXPECT_EQ(line.back(), '\n') << "a line split by the read length";
      read_back += line;
    }
    EXPECT_EQ(read_back, pending);
    // Writing appends, so a file left behind would add this entry's lines to the next one's.
    platform::RemoveFile("envelope");
  }
}

TEST(MailStore, BaseNames) {
  std::tm t{};
  t.tm_year = 2000 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 59;
  // The fourteen digits of date and time are followed by the 7 without padding, then an underscore
  // and 42 padded to four digits.
  EXPECT_EQ(FormatBaseName(t, 7, 42), "200012312359597_0042");
  t = std::tm{};
  t.tm_year = 2001 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  EXPECT_EQ(FormatBaseName(t, 123, 32767).substr(0, 14), "20010102090503");
  // The same second gives the same random part; it stays in range.
  EXPECT_EQ(BaseNameRandom(1000000), BaseNameRandom(1000000));
  for (std::time_t s = 0; s < 2000; s += 37) {
    EXPECT_GE(BaseNameRandom(s), 0);
    EXPECT_LE(BaseNameRandom(s), 32767);
  }
}

// Many of these names are made within the same second, so the time alone cannot keep neighbours
// apart.
TEST(MailStore, BaseNamesNeverRepeatWithinTheProcess) {
  std::string previous;
  for (int i = 0; i < 2000; ++i) {
    std::string name = MakeBaseName();
    EXPECT_NE(name, previous);
    previous = name;
  }
}

TEST(RelayTrust, DefaultNetworksAndTheSetting) {
  struct Case {
    const char* peer;
    const char* setting;
    bool trusted;
  } cases[] = {
      {"127.0.0.1", "", true},
      {"127.9.9.9", "", true},
      {"10.1.2.3", "", true},
      {"172.16.0.1", "", true},
      {"172.31.255.255", "", true},
      {"172.32.0.1", "", false},
      {"192.168.5.5", "", true},
      {"169.254.1.1", "", true},
      {"8.8.8.8", "", false},
      {"192.0.2.7", "192.0.2.0/24", true},
      {"127.0.0.1", "192.0.2.0/24", false},  // the setting replaces the defaults
      {"127.0.0.5", "127.0.0.1/32, 10.0.0.0/8", false},
      {"127.0.0.1", "127.0.0.1/32, 10.0.0.0/8", true},
      {"10.200.0.1", " 127.0.0.1 ,10.0.0.0/8 ", true},
      {"1.2.3.4", "0.0.0.0/0", true},
      {"1.2.3.4", "garbage, 1.2.3.4/40", false},
      {"not an address", "", false},
      // IPv6: the defaults' counterparts, and CIDR in the setting.
      {"::1", "", true},
      {"fd12:3456::7", "", true},    // unique local, fc00::/7
      {"fc00::1", "", true},
      {"fe80::1", "", true},         // link-local
      {"febf::1", "", true},
      {"fec0::1", "", false},        // just past fe80::/10
      {"2001:db8::1", "", false},
      {"::2", "", false},
      {"2001:db8:1::5", "2001:db8:1::/48", true},
      {"2001:db8:2::5", "2001:db8:1::/48", false},
      {"2001:db8::7", "192.0.2.0/24, 2001:db8::7", true},  // no length: the one address
      {"2001:db8::8", "2001:db8::7", false},
      {"::1", "127.0.0.0/8", false},                 // a family holds only its own
      {"127.0.0.1", "::/0", false},
      {"::ffff:127.0.0.1", "127.0.0.0/8", true},    // IPv4-mapped is IPv4
      {"2001:db8::1", "2001:db8::/129, ::/0", true},  // a length past 128 is ignored
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTrustedRelayClient(c.peer, c.setting), c.trusted) << c.peer << " with '" << c.setting << "'";
  }
}
