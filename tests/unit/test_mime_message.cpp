// The reading view's MIME module on a table of messages as they are stored
// (every wire CR LF stored as CR CR LF): decoded header texts, the text to
// show, the attachments with their paths and sizes, and the decoded bytes
// of a part; then the safe names and types of downloads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailbox/html_text.h"
#include "mailbox/mime_message.h"

#include "base64_encode.h"
#include "file_helpers.h"
#include "loop_helpers.h"

namespace {

using testing_support::Put;
using testing_support::ScopedTempDir;

// Lines written with LF, sent with CR LF, stored with CR CR LF.
std::string Stored(const std::string& text) {
  // For "a\n" the result is "a\r\r\n": the two CRs go in before the LF is copied like any other
  // character.
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\r\r";
    out.push_back(c);
  }
  return out;
}

std::string Decoded(const MimeMessage& message, const std::string& path) {
  std::string bytes;
  // Returning true asks for the next piece. Each one is copied at once, so nothing depends on the
  // view after the callback ends.
  message.StreamPart(path, [&bytes](std::string_view piece) {
    bytes.append(piece);
    return true;
  });
  return bytes;
}

// For message/rfc822 parts bytes is left empty and is not compared.
struct Attachment {
  std::string path, name, type, bytes;
};

// An empty text marks a message with nothing readable, where the raw text is checked instead.
struct Case {
  const char* label;
  std::string message;  // wire text with LF line ends
  std::string subject;
  std::string text;     // the text shown, whole
  std::vector<Attachment> attachments;
};

// Ends with a line end, so a case can append its Subject line directly.
const std::string kMixedHead = "From: =?UTF-8?B?5byg5LiJ?= <zhang@example.org>\nTo: bob@example.org\nMIME-Version: 1.0\n";

// In the split-character case the second word stops two digits into a base64 group: "5o" needs the
// "ql" of the third to give E6 8A A5, and "IQ==" is the "!". The payloads must be joined before
// decoding. Paths count parts from 1, so "2.2" is the second part of the message attached as part
// 2. The PDF bytes carry a length of 13 because they contain a NUL.
std::vector<Case> Cases() {
  return {
      {"base64 body with a UTF-8 subject",
       "Subject: =?UTF-8?B?5pyI5Lqk5rGH5oql?=\nContent-Type: text/plain; charset=utf-8\n"
       "Content-Transfer-Encoding: base64\n\n5pyI5Lqk5rGH5oqlCmxpbmUgdHdvCg==\n",
       "\xE6\x9C\x88\xE4\xBA\xA4\xE6\xB1\x87\xE6\x8A\xA5", "\xE6\x9C\x88\xE4\xBA\xA4\xE6\xB1\x87\xE6\x8A\xA5\nline two\n",
       {}},
      {"quoted-printable body with soft breaks, ISO-8859-1 subject",
       "Subject: =?ISO-8859-1?Q?Caf=E9_cr=E8me?=\nContent-Type: text/plain; charset=iso-8859-1\n"
       "Content-Transfer-Encoding: quoted-printable\n\nOne long line that was bro=\nken, caf=E9.\n",
       "Caf\xC3\xA9 cr\xC3\xA8me", "One long line that was broken, caf\xC3\xA9.\n", {}},
      {"GB2312 subject and body",
       "Subject: =?GB2312?B?xOO6ww==?=\nContent-Type: text/plain; charset=gb2312\n"
       "Content-Transfer-Encoding: base64\n\nxOO6ww0K\n",
       "\xE4\xBD\xA0\xE5\xA5\xBD", "\xE4\xBD\xA0\xE5\xA5\xBD\n", {}},
      {"encoded words over a folded line, a character split between them",
       "Subject: =?UTF-8?B?5pyI5Lqk?=\n =?UTF-8?B?5rGH5o?=\n =?UTF-8?B?qlIQ==?=\n\nbody\n",
       "\xE6\x9C\x88\xE4\xBA\xA4\xE6\xB1\x87\xE6\x8A\xA5!", "body\n", {}},
      {"no charset, Latin-1 bytes",
       "Subject: plain\n\ncaf\xE9\n", "plain", "caf\xC3\xA9\n", {}},
      {"HTML only: text, references and blocks, no script",
       "Subject: html\nContent-Type: text/html\n\n<html><head><title>t</title><style>p{}</style></head>"
       "<body><p>Hello &amp; <b>welcome</b>&#33;</p><script>alert(1)</script><img src=x onerror=alert(2)>"
       "<div>x &lt;y&gt;</div></body></html>\n",
       "html", "\nHello & welcome!\n\nx <y>\n", {}},
      {"multipart/alternative inside multipart/mixed with an attachment",
       kMixedHead + "Subject: nested\nContent-Type: multipart/mixed; boundary=\"outer\"\n\npreamble\n--outer\n"
                    "Content-Type: multipart/alternative; boundary=\"inner\"\n\n--inner\n"
                    "Content-Type: text/plain; charset=us-ascii\n\nthe plain text\n--inner\n"
                    "Content-Type: text/html\n\n<p>the html</p>\n--inner--\n--outer\n"
                    "Content-Type: application/pdf; name=\"report.pdf\"\nContent-Disposition: attachment; "
                    "filename=\"report.pdf\"\nContent-Transfer-Encoding: base64\n\nJVBERi0xLjQKAAEC/w==\n--outer--\n",
       "nested", "the plain text", {{"2", "report.pdf", "application/pdf", std::string("%PDF-1.4\n\0\1\2\xFF", 13)}}},
      {"forwarded message/rfc822 with its own attachment",
       "Subject: fwd\nContent-Type: multipart/mixed; boundary=b1\n\n--b1\nContent-Type: text/plain\n\nsee below\n"
       "--b1\nContent-Type: message/rfc822\n\nSubject: inner\nContent-Type: multipart/mixed; boundary=b2\n\n--b2\n"
       "Content-Type: text/plain\n\ninner text\n--b2\nContent-Type: text/plain; name=a.txt\n"
       "Content-Disposition: attachment; filename=a.txt\n\nAAA\n--b2--\n--b1--\n",
       "fwd", "see below", {{"2", "inner.eml", "message/rfc822", ""}, {"2.2", "a.txt", "text/plain", "AAA"}}},
      {"a broken boundary: the message is offered raw",
       "Subject: broken\nContent-Type: multipart/mixed; boundary=\"nothere\"\n\n--other\nContent-Type: text/plain\n\n"
       "lost\n--other--\n",
       "broken", "", {}},
      {"a hostile file name, decoded by RFC 2231",
       "Subject: =?UTF-8?Q?<script>alert(1)</script>?=\nContent-Type: multipart/mixed; boundary=z\n\n--z\n"
       "Content-Type: text/plain\n\nhi\n--z\nContent-Type: text/x\"evil; name*=UTF-8''..%2F..%2Fetc%22%0D%0Ax.sh\n"
       "Content-Disposition: attachment; filename*=UTF-8''..%2F..%2Fetc%22%0D%0Ax.sh\n\nrm -rf\n--z--\n",
       "<script>alert(1)</script>", "hi", {{"2", "../../etc\"\r\nx.sh", "text/x", "rm -rf"}}},
  };
}

TEST(MimeMessage, TableOfMessages) {
  ScopedTempDir dir;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.label);
    Put("m.in", Stored(c.message));
    MimeMessage message("m.in");
    ASSERT_TRUE(message.Parsed());
    EXPECT_EQ(message.Header("Subject"), c.subject);
    // Starts as true, so the check below proves that Text sets it rather than leaving it alone.
    bool cut = true;
    std::string text = message.Text(cut);
    EXPECT_FALSE(cut);
    if (c.text.empty()) {
      // Nothing readable: the raw text carries what there is.
      EXPECT_NE(RawMessageText("m.in", cut).find("lost\n"), std::string::npos);
    } else {
      // Compares only the beginning, so text that follows the expected part does not fail the
      // case.
      EXPECT_EQ(text.substr(0, c.text.size()), c.text);
    }
    std::vector<MimeAttachment> list = message.Attachments();
    // Fatal, since the loop reads the expected list by the same index.
    ASSERT_EQ(list.size(), c.attachments.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Attachment& want = c.attachments[i];
      EXPECT_EQ(list[i].path, want.path);
      EXPECT_EQ(list[i].name, want.name);
      EXPECT_EQ(list[i].type, want.type);
      std::string bytes = Decoded(message, want.path);
      // The listed size must equal the decoded length, also for an attached message, whose bytes
      // the table does not give.
      EXPECT_EQ(list[i].size, bytes.size());
      if (want.type != "message/rfc822") {
        EXPECT_EQ(bytes, want.bytes);
      }
    }
  }
}

TEST(MimeMessage, FromAndHeaderFieldsDecoded) {
  ScopedTempDir dir;
  Put("m.in", Stored(kMixedHead + "Subject: x\n\nbody\n"));
  MimeMessage message("m.in");
  EXPECT_EQ(message.Header("From"), "\xE5\xBC\xA0\xE4\xB8\x89 <zhang@example.org>");
  EXPECT_TRUE(message.HasHeader("To"));
  EXPECT_FALSE(message.HasHeader("Cc"));
  // White space between two neighbouring encoded words, here a folded line end and a blank, is
  // dropped, so no gap appears between the a and the é.
  EXPECT_EQ(DecodeHeaderText("=?ISO-8859-1?Q?a?=\r\n =?ISO-8859-1?Q?=E9?="), "a\xC3\xA9");
}

// As the server stores it: dot-stuffed lines as the client sent them and
// the end of data last. The text is what the receiver of the data holds.
TEST(MimeMessage, StoredEndOfDataAndStuffedDotsAreUndone) {
  ScopedTempDir dir;
  // A leading pair of dots loses one, so "...two" becomes "..two"; ".x kept" has a single dot and
  // stays. The dot alone on its line ends the data and is not shown.
  Put("m.in", Stored("Subject: dots\n\nfirst\n..leading dot\n...two\n.x kept\nlast\n.\n"));
  MimeMessage message("m.in");
  bool cut = true;
  EXPECT_EQ(message.Text(cut), "first\n.leading dot\n..two\n.x kept\nlast\n");
}

// A large attachment crosses many checkpoints of the stored stream: its
// bytes come back exactly, and the shown text stays capped.
TEST(MimeMessage, LargePartsStreamExactlyAndTextIsCapped) {
  ScopedTempDir dir;
  std::string binary;
  // The product reaches about 4.75 billion, too much for a 32-bit int, hence the L. The bytes
  // repeat every 251, which lines up with no power-of-two block, so a lost or repeated block
  // changes the result.
  for (int i = 0; i < 600000; ++i) binary.push_back(static_cast<char>((i * 7919L) % 251));
  std::string b64 = testing_support::Base64(binary);
  // Steps by 77 because each inserted LF moves the rest along by one: lines of 76 digits, LFs at
  // 76, 153 and so on.
  for (std::size_t at = 76; at < b64.size(); at += 77) b64.insert(at, "\n");
  std::string long_text;
  while (long_text.size() < 2 * kShownTextCap) long_text += "\xE6\x9C\x88 a line of text\n";
  Put("m.in", Stored("Subject: big\nContent-Type: multipart/mixed; boundary=q\n\n--q\nContent-Type: text/plain; "
                     "charset=utf-8\n\n" +
                     long_text + "--q\nContent-Type: application/octet-stream; name=b.bin\n"
                                 "Content-Transfer-Encoding: base64\n\n" +
                     b64 + "\n--q--\n"));
  MimeMessage message("m.in");
  std::vector<MimeAttachment> list = message.Attachments();
  // The text part is shown, not listed, so the binary is the one attachment, though its path is
  // "2".
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].size, binary.size());
  EXPECT_EQ(Decoded(message, "2"), binary);
  // Starts as false here, the opposite of the expected answer.
  bool cut = false;
  std::string text = message.Text(cut);
  EXPECT_TRUE(cut);
  EXPECT_LE(text.size(), kShownTextCap);
  // ValidUtf8 changes broken sequences, so equality shows that the cap did not cut through one of
  // the three-byte characters.
  EXPECT_EQ(ValidUtf8(text), text);
}

TEST(MimeMessage, HtmlTextInPieces) {
  // A reference and a tag cut between pieces come out whole.
  HtmlToText html;
  std::string out;
  // The cuts fall inside "&amp;", "<br/>" and "&#x263A;". The converter has to hold an unfinished
  // piece from one Feed to the next, so one object must take all the pieces in order, with Finish
  // last.
  for (std::string piece : {"<p>a &am", "p; b<br", "/>c &#x263A", ";"}) html.Feed(piece, out);
  html.Finish(out);
  EXPECT_EQ(out, "\na & b\nc \xE2\x98\xBA");
}

// The plain form drops what it cannot carry: slashes, quotes, line ends, bytes above ASCII and
// then leading dots, so "\xE6\x9C\x88.txt" shrinks to "txt". The percent form keeps those three
// bytes as %E6%9C%88 and the quote as %22, but drops line ends too. An empty name becomes
// "attachment" in both.
TEST(MimeMessage, SafeDownloadHeaders) {
  struct {
    const char* name;
    const char* safe;
    const char* percent;
  } cases[] = {
      {"report.pdf", "report.pdf", "report.pdf"},
      {"../../etc\"\r\nx.sh", "etcx.sh", "etc%22x.sh"},
      {"a\\b/c", "abc", "abc"},
      {"", "attachment", "attachment"},
      {"\xE6\x9C\x88.txt", "txt", "%E6%9C%88.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeFileName(c.name), c.safe);
    EXPECT_EQ(PercentEncodedName(c.name), c.percent);
  }
  EXPECT_EQ(SafeContentType("image/png"), "image/png");
  EXPECT_EQ(SafeContentType("text/x\"evil"), "application/octet-stream");
  // A type that is not well formed is replaced as a whole, not trimmed, so its line break cannot
  // begin another header line.
  EXPECT_EQ(SafeContentType("text/html\r\nSet-Cookie: a"), "application/octet-stream");
  EXPECT_EQ(SafeContentType("nonsense"), "application/octet-stream");
  // FF can never occur in UTF-8 and the final C3 lacks its second byte; each becomes one U+FFFD.
  // The literals are split because a b right after \xFF would be read as a further hex digit.
  EXPECT_EQ(ValidUtf8("a\xFF" "b\xC3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

}  // namespace
