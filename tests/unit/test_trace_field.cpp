// The Received field reception writes, the count of the client's Received
// fields that tells a loop, and the control bytes that keep an address off
// the wire.
#include <gtest/gtest.h>

#include <string>

#include "platform/mail_date.h"
#include "reception/smtp_parse.h"
#include "reception/trace_field.h"

namespace {

TEST(ReceivedField, FromByWithIdForAndDate) {
  // A fixed time lets the expected fields be written out beforehand. The date text comes from
  // MailDate itself, so only its place in the field is tested here, not its format.
  const std::time_t when = 1'800'000'000;
  const std::string date = platform::MailDate(when);
  struct Case {
    const char* label;
    const char* helo;
    const char* address;
    bool extended, tls, login;
    const char* recipient;
    std::string field;
  };
  const Case cases[] = {
      {"clear, HELO, one recipient", "client.test", "127.0.0.1", false, false, false, "<bob@example.org>",
       "Received: from client.test ([127.0.0.1])\r\n\tby mx.example.org with SMTP id B\r\n\tfor <bob@example.org>; " +
           date + "\r\n"},
      {"EHLO, two recipients", "client.test", "127.0.0.1", true, false, false, "",
       "Received: from client.test ([127.0.0.1])\r\n\tby mx.example.org with ESMTP id B; " + date + "\r\n"},
      {"TLS", "client.test", "127.0.0.1", true, true, false, "",
       "Received: from client.test ([127.0.0.1])\r\n\tby mx.example.org with ESMTPS id B; " + date + "\r\n"},
      {"TLS and login", "client.test", "127.0.0.1", true, true, true, "<far@remote.test>",
       "Received: from client.test ([127.0.0.1])\r\n\tby mx.example.org with ESMTPSA id B\r\n\tfor "
       "<far@remote.test>; " + date + "\r\n"},
      {"no greeting", "", "127.0.0.1", false, false, false, "",
       "Received: from [127.0.0.1]\r\n\tby mx.example.org with SMTP id B; " + date + "\r\n"},
      {"IPv6", "v6.test", "::1", true, false, false, "",
       "Received: from v6.test ([IPv6:::1])\r\n\tby mx.example.org with ESMTP id B; " + date + "\r\n"},
      {"IPv4 mapped", "v4.test", "::ffff:127.0.0.2", false, false, false, "",
       "Received: from v4.test ([127.0.0.2])\r\n\tby mx.example.org with SMTP id B; " + date + "\r\n"},
  };
  for (const Case& c : cases) {
    TraceFields trace{c.helo, c.address, "mx.example.org", ProtocolName(c.extended, c.tls, c.login), "B",
                      c.recipient, when};
    EXPECT_EQ(ReceivedField(trace), c.field) << c.label;
  }
}

TEST(ReceivedField, GreetingNameCannotWriteCommentsOrLines) {
  EXPECT_EQ(GreetingName("HELO client.test\r\n"), "client.test");
  // Repeated spaces before the name are skipped, and the name ends at the next space.
  EXPECT_EQ(GreetingName("EHLO  [127.0.0.1] extra\r\n"), "[127.0.0.1]");
  // Each of '(', ')', ';' and ESC becomes one '?', so the name keeps its length but cannot open a
  // comment or end the field early.
  EXPECT_EQ(GreetingName("HELO a(b);c\x1b\r\n"), "a?b??c?");
  EXPECT_EQ(GreetingName("HELO\r\n"), "");
}

// Feeds the text in pieces of `piece` bytes, the last one possibly shorter. A field name or line
// end may straddle two Feed calls, so the counter has to carry its state across them.
int CountIn(const std::string& text, std::size_t piece) {
  ReceivedCounter counter;
  for (std::size_t at = 0; at < text.size(); at += piece) counter.Feed(std::string_view(text).substr(at, piece));
  return counter.Count();
}

TEST(ReceivedField, CounterCountsHeaderFieldsOnlyHoweverSplit) {
  struct Case {
    const char* label;
    std::string data;
    int count;
  };
  // The name matches in any letter case but needs its colon directly after it. A line starting
  // with a blank continues the field above, and the first empty line ends the header for good.
  const Case cases[] = {
      {"two and a body line", "Received: a\r\n\tfolded\r\nRECEIVED: b\r\nSubject: x\r\n\r\nReceived: body\r\n.\r\n", 2},
      {"bare line ends", "received: a\nSubject: x\n\nReceived: body\n", 1},
      {"not the field", "Received-SPF: pass\r\nX-Received: y\r\n Received: folded\r\n\r\n", 0},
      {"none", "Subject: x\r\n\r\nbody\r\n", 0},
  };
  for (const Case& c : cases) {
    // Pieces of 1000 bytes exceed every text here, so that round feeds it all at once; all three
    // sizes must agree.
    for (std::size_t piece : {1u, 3u, 1000u}) EXPECT_EQ(CountIn(c.data, piece), c.count) << c.label << " " << piece;
  }
}

TEST(ReceivedField, ControlBytesInCommandLines) {
  using namespace std::string_literals;
  struct Case {
    const char* label;
    std::string input;
    bool refused;
  };
  // A CR passes only directly before LF, and LF alone may end a line; other control bytes, tab
  // included, are refused in whichever line they stand. The NUL case needs the `s` suffix, since a
  // string built from a plain literal would stop at the NUL.
  const Case cases[] = {
      {"plain", "MAIL FROM:<a@b.test>\r\n", false},
      {"bare LF line end", "RCPT TO:<a@b.test>\n", false},
      {"two lines", "MAIL FROM:<a@b.test>\r\nRCPT TO:<c@d.test>\r\n", false},
      {"bare CR", "MAIL FROM:<a@b.test>\rRCPT TO:<x@y.test>\r\n", true},
      {"NUL", "RCPT TO:<a\0b@c.test>\r\n"s, true},
      {"ESC", "RCPT TO:<a\x1b[31m@c.test>\r\n", true},
      {"DEL", "RCPT TO:<a\x7f@c.test>\r\n", true},
      {"tab", "RCPT TO:<a@c.test>\tX\r\n", true},
      {"in the second line", "MAIL FROM:<a@b.test>\r\nRCPT TO:<c\r@d.test>\r\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(HasControlBytesInLines(c.input), c.refused) << c.label;
}

}  // namespace
