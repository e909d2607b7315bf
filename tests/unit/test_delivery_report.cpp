// The failure report's text (RFC 3464), and the original header it quotes.
#include <gtest/gtest.h>

#include <filesystem>

#include "relay/delivery_report.h"
#include "file_helpers.h"
#include "loop_helpers.h"

namespace {

// Fills in a report whose dates, boundary and quoted header are fixed, so that tests can compare
// exact text and vary only the recipients. The values go in by position and must keep the order
// FailureReport takes them in.
FailureReport Report(std::vector<FailedRecipient> recipients) {
  return {"relay.example.org",
          "<alice@example.org>",
          "Fri, 18 Dec 2026 20:00:00 +0000",
          "Fri, 18 Dec 2026 12:00:00 +0000",
          "B",
          std::move(recipients),
          "Subject: hi\nFrom: alice\n"};
}

TEST(DeliveryReport, WholeReportForOneRefusedRecipient) {
  std::string text = BuildFailureReport(Report(
      {{"<bob@remote.test>", "550 5.1.1 <bob@remote.test>: no such user", "mx.remote.test [192.0.2.1]", false}}));
  // The comparison covers every byte, so a changed header, blank line or part order fails here.
  // The address loses its angle brackets in Final-Recipient but keeps them in the readable part,
  // and Remote-MTA carries the host name without the bracketed IP.
  EXPECT_EQ(text,
            "From: Mail Delivery System <MAILER-DAEMON@relay.example.org>\n"
            "To: <alice@example.org>\n"
            "Subject: Undelivered Mail Returned to Sender\n"
            "Date: Fri, 18 Dec 2026 20:00:00 +0000\n"
            "Auto-Submitted: auto-replied\n"
            "MIME-Version: 1.0\n"
            "Content-Type: multipart/report; report-type=delivery-status;\n"
            "\tboundary=\"B\"\n"
            "\n"
            "This is a MIME-encapsulated message.\n"
            "\n"
            "--B\n"
            "Content-Type: text/plain; charset=us-ascii\n"
            "\n"
            "This is the mail system at relay.example.org.\n"
            "\n"
            "Your message could not be delivered to the following recipients.\n"
            "\n"
            "<bob@remote.test>\n"
            "    the host mx.remote.test [192.0.2.1] said: 550 5.1.1 <bob@remote.test>: no such user\n"
            "\n"
            "--B\n"
            "Content-Type: message/delivery-status\n"
            "\n"
            "Reporting-MTA: dns; relay.example.org\n"
            "Arrival-Date: Fri, 18 Dec 2026 12:00:00 +0000\n"
            "\n"
            "Final-Recipient: rfc822; bob@remote.test\n"
            "Action: failed\n"
            "Status: 5.1.1\n"
            "Remote-MTA: dns; mx.remote.test\n"
            "Diagnostic-Code: smtp; 550 5.1.1 <bob@remote.test>: no such user\n"
            "\n"
            "--B\n"
            "Content-Type: text/rfc822-headers\n"
            "\n"
            "Subject: hi\n"
            "From: alice\n"
            "\n"
            "--B--\n");
}

TEST(DeliveryReport, StatusAndDiagnosticPerRecipient) {
  struct Case {
    const char* label;
    FailedRecipient recipient;
    std::string fields;
  };
  // Status comes from the reply's enhanced code only if its first digit matches that of the reply
  // code: 451 4.3.0 gives 4.3.0, but 550 4.1.1 falls back to 5.0.0. An expired message whose text
  // has no reply code gets 4.4.7 and no Diagnostic-Code. An empty host leaves out Remote-MTA, and
  // the bytes 01 and e4 each become one question mark.
  const Case cases[] = {
      {"refused without enhanced code",
       {"<a@x.test>", "554 go away", "x.test [192.0.2.2]", false},
       "Final-Recipient: rfc822; a@x.test\nAction: failed\nStatus: 5.0.0\nRemote-MTA: dns; x.test\n"
       "Diagnostic-Code: smtp; 554 go away\n"},
      {"expired after a 4xx",
       {"<a@x.test>", "451 4.3.0 later", "x.test [192.0.2.2]", true},
       "Final-Recipient: rfc822; a@x.test\nAction: failed\nStatus: 4.3.0\nRemote-MTA: dns; x.test\n"
       "Diagnostic-Code: smtp; 451 4.3.0 later\n"},
      {"expired, no host reached",
       {"<a@x.test>", "connection refused", "", true},
       "Final-Recipient: rfc822; a@x.test\nAction: failed\nStatus: 4.4.7\n"},
      {"enhanced code of the other class is not taken",
       {"<a@x.test>", "550 4.1.1 odd", "", false},
       "Final-Recipient: rfc822; a@x.test\nAction: failed\nStatus: 5.0.0\nDiagnostic-Code: smtp; 550 4.1.1 odd\n"},
      {"control bytes from the remote are masked",
       {"<a@x.test>", "550 bad\x01\xe4 text", "", false},
       "Final-Recipient: rfc822; a@x.test\nAction: failed\nStatus: 5.0.0\nDiagnostic-Code: smtp; 550 bad?? text\n"},
  };
  for (const Case& c : cases) {
    std::string text = BuildFailureReport(Report({c.recipient}));
    // The blank line in front and the blank line plus dashes behind pin the recipient's whole
    // block, so an extra field, such as a Remote-MTA for an empty host, fails the match as surely
    // as a missing one.
    EXPECT_NE(text.find("\n\n" + c.fields + "\n--"), std::string::npos) << c.label << "\n" << text;
  }
}

// A multi-line reply is shown whole, its code once and its lines folded;
// a domain that does not exist or takes no mail gets its own status.
TEST(DeliveryReport, WholeMultiLineReplyAndLocalStatuses) {
  struct Case {
    const char* label;
    FailedRecipient recipient;
    std::string status;
    std::string diagnostic;  // "" for none
    std::string readable;
  };
  // The first case leaves out the fifth value, so its 5.1.1 has to come from the reply; the other
  // two hand in their status, since their text holds no code to read one from. In the folded reply
  // the first line keeps 550, and each later line swaps its code and separator for four spaces.
  const Case cases[] = {
      {"multi-line 550",
       {"<a@x.test>", "550-5.1.1 The account\n550-5.1.1 does not\n550 5.1.1 exist", "mx [1.2.3.4]", false},
       "5.1.1",
       "Diagnostic-Code: smtp; 550 5.1.1 The account\n    5.1.1 does not\n    5.1.1 exist\n",
       "said: 550 5.1.1 The account\n    5.1.1 does not\n    5.1.1 exist\n"},
      {"NXDOMAIN", {"<a@gone.test>", "domain gone.test does not exist", "", false, "5.1.2"}, "5.1.2", "",
       "<a@gone.test>\n    domain gone.test does not exist\n"},
      {"null MX", {"<a@none.test>", "domain none.test accepts no mail (null MX)", "", false, "5.1.10"}, "5.1.10", "",
       "accepts no mail (null MX)\n"},
  };
  for (const Case& c : cases) {
    std::string text = BuildFailureReport(Report({c.recipient}));
    EXPECT_NE(text.find("Status: " + c.status + "\n"), std::string::npos) << c.label << "\n" << text;
    // Searching for an empty string succeeds at position 0, so a case without a diagnostic has to
    // check that the field name itself is absent.
    if (c.diagnostic.empty()) {
      EXPECT_EQ(text.find("Diagnostic-Code"), std::string::npos) << c.label;
    } else {
      EXPECT_NE(text.find(c.diagnostic), std::string::npos) << c.label << "\n" << text;
    }
    EXPECT_NE(text.find(c.readable), std::string::npos) << c.label << "\n" << text;
    // A code followed by a hyphen marks a continued reply line; it must be gone from the readable
    // part as well as from the diagnostic, hence the search through the whole text.
    EXPECT_EQ(text.find("550-"), std::string::npos) << c.label;
  }
}

TEST(DeliveryReport, BoundaryNeverOccursInAPart) {
  FailureReport report = Report({{"<a@x.test>", "550 no", "", false}});
  report.boundary = "sep";
  // The header holds both --sep and --sep=, so neither sep nor sep= can serve as the boundary.
  // Adding one equals sign at a time first gives a free value at sep==.
  report.originalHeader = "X-Note: --sep and --sep=\n";
  std::string text = BuildFailureReport(report);
  EXPECT_NE(text.find("boundary=\"sep==\""), std::string::npos);
  // The closing delimiter has to use the lengthened boundary too, or a reader would not find the
  // end of the last part.
  EXPECT_NE(text.find("\n--sep==--\n"), std::string::npos);
}

TEST(DeliveryReport, OriginalHeaderFromTheStoredData) {
  testing_support::ScopedTempDir dir;
  struct Case {
    const char* label;
    std::string stored;
    std::string header;
  };
  // Stored lines end in CR CR LF or CR LF, and both come back with a bare LF. The header stops at
  // the first empty line or, when there is no body, at the line with the lone dot, and neither is
  // returned. A doubled leading dot loses one, so ..X becomes .X, and a line of 3000 characters
  // must come back unbroken.
  const Case cases[] = {
      {"CR LF lines", "Subject: a\r\r\nTo: b\r\r\n\r\r\nbody\r\r\n.\r\r\n", "Subject: a\nTo: b\n"},
      {"bare LF lines", "Subject: a\r\n\r\nbody\r\n.\r\n", "Subject: a\n"},
      {"no body", "Subject: a\r\r\n.\r\r\n", "Subject: a\n"},
      {"dot-stuffed", "..X: y\r\r\n\r\r\n.\r\r\n", ".X: y\n"},
      {"long line", std::string(3000, 'h') + "\r\r\n\r\r\n.\r\r\n", std::string(3000, 'h') + "\n"},
  };
  for (const Case& c : cases) {
    testing_support::Put("m.in", c.stored);
    EXPECT_EQ(ReadOriginalHeader("m.in"), c.header) << c.label;
  }
  // A file that is not there yields an empty header, the same result as having nothing to quote.
  EXPECT_EQ(ReadOriginalHeader("missing.in"), "");
}

}  // namespace
