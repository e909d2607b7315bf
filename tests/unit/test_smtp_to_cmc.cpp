// The SMTP-to-CMC conversion of a queue file through a recording stand-in
// for the library's send, and the text rules beneath it.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>

#include "core/base64_stream.h"
#include "mapi/cmc_parse.h"
#include "mapi/smtp_to_cmc.h"
#include "platform/paths.h"
#include "platform/text_file.h"
#include "base64_encode.h"
#include "file_helpers.h"
#include "loop_helpers.h"

using namespace testing_support;

namespace {

// A queue file is written to cmcqueue/, converted, and compared with what the send function was
// handed. Recording copies that message into a Sent while the call runs, reading the bytes and the
// existence of each attachment then, because the converter removes its files before it returns.
// PutQueueFile, Multipart and Base64Part build the input, from the routing lines down to a single
// encoded part. The tests after the Converter ones call the parsing helpers and the base64 decoder
// directly, without files.
struct SentAttachment {
  std::string title, type, path, bytes;
  CMC_flags flags;
  bool existed;
};

struct SentRecipient {
  std::string name, address;
  CMC_enum nameType, role;
  CMC_flags flags;
};

// What the send was given, copied while it ran (the files go afterwards).
struct Sent {
  int calls = 0;
  // Kept apart from the text because a null subject and an empty one are different results: an
  // empty "Subject:" line gives true with "".
  bool hasSubject = false;
  std::string subject, note;
  std::vector<SentRecipient> recipients;
  std::vector<SentAttachment> attachments;
};

// The returned function holds sent by reference, so the Sent must outlive every converter that
// uses it; answer is copied. Lists are appended to, not replaced, so a second send into the same
// Sent adds to the first.
CmcSendFn Recording(Sent& sent, CMC_return_code answer = CMC_SUCCESS) {
  return [&sent, answer](CMC_message* m) {
    ++sent.calls;
    sent.hasSubject = m->subject != nullptr;
    if (m->subject) sent.subject = m->subject;
    // Copied without a null test: the converter has to supply a note with each send.
    sent.note = m->text_note;
    // The array carries no count. Its end is the element with the last flag, so the loop relies on
    // exactly that flag being set and on at least one recipient being there.
    for (CMC_recipient* r = m->recipients;; ++r) {
      sent.recipients.push_back({r->name, r->address, r->name_type, r->role, r->recip_flags});
      if (r->recip_flags & CMC_RECIP_LAST_ELEMENT) break;
    }
    // A null pointer means no attachments. Otherwise the flag ends the array, as it does for
    // recipients.
    for (CMC_attachment* a = m->attachments; a != nullptr; ++a) {
      // Asked separately so that a file that is missing and a file that is empty can be told
      // apart.
      bool existed = platform::FileExists(a->attach_filename);
      sent.attachments.push_back(
          {a->attach_title, a->attach_type, a->attach_filename, Slurp(a->attach_filename), a->attach_flags, existed});
      if (a->attach_flags & CMC_ATT_LAST_ELEMENT) break;
    }
    return answer;
  };
}

// A queue file as reception stores it: routing lines through text mode,
// then the message's lines (CR LF each) through text mode again.
void PutQueueFile(const std::string& name, const std::vector<std::string>& routes, const std::string& message) {
  std::string text;
  // "Bob;SMTP:bob@corp" becomes "X-CMC_TO:Bob;SMTP:bob@corp;". The closing semicolon is added
  // here, and ParseRoutingLine rejects a line without it.
  for (const std::string& r : routes) text += "X-CMC_TO:" + r + ";\n";
  text += "X-CMCEND\n" + message;
  Put("cmcqueue/" + name, platform::TextModeBytes(text));
}

// 256 values plus "tail" make 260 bytes, which is 86 groups of three and two left over. The
// encoding therefore ends in a padded group, and zero, CR and LF must all come through unchanged.
std::string AllBytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes + "tail";
}

// Base64 in lines of 76 characters, as mail carries it.
std::string Base64Lines(const std::string& bytes) {
  std::string encoded = Base64(bytes), lines;
  // 76 is 19 groups of four, so no group is split by a line end. Empty input gives no line at all.
  for (std::size_t i = 0; i < encoded.size(); i += 76) lines += encoded.substr(i, 76) + "\r\n";
  return lines;
}

// Each string in parts must start with its own "--XYZ" line and end with a line break, since the
// closing boundary is appended directly. The blank line after "See the report." belongs to the
// text part and shows up in the expected note.
std::string Multipart(const std::string& parts) {
  return "From: alice@example.org\r\nSubject: Report\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n"
         "This is a multi-part message.\r\n--XYZ\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
         "See the report.\r\n\r\n" +
         parts + "--XYZ--\r\n.\r\n";
}

// The name goes between the quotes unchanged, so path-like names reach the converter as a sender
// would write them.
std::string Base64Part(const std::string& name, const std::string& bytes) {
  return "--XYZ\r\nContent-Type: application/pdf; name=\"" + name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         Base64Lines(bytes);
}

class Converter : public ::testing::Test {
 protected:
  void SetUp() override { platform::MakeFolder("cmcqueue"); }
  CMC_return_code Convert(const std::string& name, CMC_return_code answer = CMC_SUCCESS) {
    // Each call gets a new converter but the same sent, so a test that converts repeatedly and
    // compares the contents has to reset it.
    return SmtpToCmcConverter(Recording(sent, answer)).ConvertAndSend(name);
  }
  std::string QueueFolder() const { return dir.path() + "/cmcqueue/"; }
  ScopedTempDir dir;
  Sent sent;
};

}  // namespace

TEST_F(Converter, PlainMessageGivesSubjectBannerSenderAndBodyWithoutTheEndLine) {
  PutQueueFile("m1.in", {"Bob Smith;SMTP:bob@corp"},
               "Received: from x\r\nFrom: alice@example.org\r\nSubject: Hello\r\n\r\nline one\r\n\r\nline two\r\n"
               ".\r\nafter the end\r\n");
  EXPECT_EQ(Convert("m1.in"), CMC_SUCCESS);
  ASSERT_EQ(sent.calls, 1);
  EXPECT_TRUE(sent.hasSubject);
  EXPECT_EQ(sent.subject, "Hello");
  // The note is the banner, the sender, a blank line and the body. The Received header is left
  // out, the blank line inside the body stays, and the text stops at the lone dot.
  EXPECT_EQ(sent.note, "(SMTP2MAPI Forwarder) \r\nFrom : alice@example.org\r\n\r\nline one\r\n\r\nline two\r\n");
  EXPECT_TRUE(sent.attachments.empty());
  ASSERT_EQ(sent.recipients.size(), 1u);
  EXPECT_EQ(sent.recipients[0].name, "Bob Smith");
  EXPECT_EQ(sent.recipients[0].address, "SMTP:bob@corp");
  EXPECT_EQ(sent.recipients[0].nameType, CMC_TYPE_INDIVIDUAL);
  EXPECT_EQ(sent.recipients[0].role, CMC_ROLE_TO);
  // A single recipient is also the last one, so it carries the flag.
  EXPECT_EQ(sent.recipients[0].flags, CMC_RECIP_LAST_ELEMENT);
  EXPECT_TRUE(platform::FileExists("cmcqueue/m1.in")) << "the converter leaves the queue file to its caller";
}

TEST_F(Converter, MultipartBase64PartBecomesTheOneAttachmentAndIsGoneAfterTheSend) {
  const std::string bytes = AllBytes();
  PutQueueFile("m2.in", {"Bob;SMTP:bob@corp"}, Multipart(Base64Part("report.pdf", bytes)));
  EXPECT_EQ(Convert("m2.in"), CMC_SUCCESS);
  EXPECT_EQ(sent.subject, "Report");
  EXPECT_EQ(sent.note, "(SMTP2MAPI Forwarder) \r\nFrom : alice@example.org\r\n\r\nSee the report.\r\n\r\n");
  ASSERT_EQ(sent.attachments.size(), 1u);
  const SentAttachment& a = sent.attachments[0];
  EXPECT_EQ(a.title, "report.pdf");
  EXPECT_EQ(a.path, QueueFolder() + "report.pdf");
  EXPECT_EQ(a.type, "? ? ? ? ? ?");
  EXPECT_EQ(a.flags, CMC_ATT_LAST_ELEMENT);
  EXPECT_TRUE(a.existed);
  EXPECT_EQ(a.bytes, bytes);
  EXPECT_FALSE(std::filesystem::exists(a.path));
  // Comparing the whole listing also catches working files left under other names.
  EXPECT_EQ(platform::ListFiles("cmcqueue", "*"), std::vector<std::string>{"m2.in"});
}

TEST_F(Converter, QuotedPrintableLastPartAttachesTheQueueFileItself) {
  PutQueueFile("m3.in", {"Bob;SMTP:bob@corp"},
               Multipart(Base64Part("report.pdf", "PDF") +
                         "--XYZ\r\nContent-Type: text/plain; name=\"notes.txt\"\r\n"
                         "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=C3=A9\r\n"));
  EXPECT_EQ(Convert("m3.in"), CMC_SUCCESS);
  // Two parts, yet one attachment: the queue file takes the place of the decoded report.pdf
  // instead of joining it. Cleanup must then spare the attached path, because it is the queue file
  // itself.
  ASSERT_EQ(sent.attachments.size(), 1u);
  EXPECT_EQ(sent.attachments[0].title, "m3.in");
  EXPECT_EQ(sent.attachments[0].path, QueueFolder() + "m3.in");
  EXPECT_EQ(sent.attachments[0].flags, CMC_ATT_LAST_ELEMENT);
  // The files written for the parts are removed all the same.
  EXPECT_EQ(platform::ListFiles("cmcqueue", "*"), std::vector<std::string>{"m3.in"});
}

TEST_F(Converter, SeventeenRoutingLinesGiveSixteenRecipientsTheLastFlagged) {
  std::vector<std::string> routes;
  for (int i = 1; i <= 17; ++i) routes.push_back("User " + std::to_string(i) + ";SMTP:u" + std::to_string(i) + "@corp");
  PutQueueFile("m4.in", routes, "Subject: x\r\n\r\nbody\r\n.\r\n");
  EXPECT_EQ(Convert("m4.in"), CMC_SUCCESS);
  // The seventeenth route is dropped without an error. The flag has to sit on index 15, or a
  // reader of the array would run on past the sixteenth.
  ASSERT_EQ(sent.recipients.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(sent.recipients[i].name, "User " + std::to_string(i + 1));
    EXPECT_EQ(sent.recipients[i].flags, i == 15 ? CMC_RECIP_LAST_ELEMENT : 0u) << i;
  }
}

TEST_F(Converter, ResultCodesForAMissingFileAFolderGoneAndARefusedSend) {
  EXPECT_EQ(Convert("absent.in"), kCmcQueueFileUnreadable);
  EXPECT_EQ(sent.calls, 0);

  PutQueueFile("m5.in", {"Bob;SMTP:bob@corp"}, Multipart(Base64Part("a.bin", "abc")));
  // The answer of the send is passed back unchanged.
  EXPECT_EQ(Convert("m5.in", CMC_E_RECIPIENT_NOT_FOUND), CMC_E_RECIPIENT_NOT_FOUND);
  EXPECT_EQ(platform::ListFiles("cmcqueue", "*"), std::vector<std::string>{"m5.in"}) << "files go after a refusal too";

  // The current folder removed under the process: getcwd fails.
  std::string gone = dir.path() + "/gone";
  ASSERT_TRUE(platform::MakeFolder(gone));
  // The folder must be current before it is removed, so that the process is left in a folder that
  // no longer exists.
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  // The relative queue path cannot be opened from here either, so this code shows that the current
  // folder is checked before the file is read.
  EXPECT_EQ(Convert("m5.in"), kCmcNoCurrentFolder);
  // Going back lets the fixture clean up from a folder that exists.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
}

TEST_F(Converter, AQueueFileWithoutRoutingLinesIsNotSent) {
  PutQueueFile("m6.in", {}, Multipart(Base64Part("a.bin", "abc")));
  EXPECT_EQ(Convert("m6.in"), kCmcNoRecipients);
  EXPECT_EQ(sent.calls, 0);
  // The message has an attachment part, and still no decoded file may be left behind when nothing
  // is sent.
  EXPECT_EQ(platform::ListFiles("cmcqueue", "*"), std::vector<std::string>{"m6.in"});
}

TEST_F(Converter, HeaderEdges) {
  // A message header is matched together with the line feed before it, so one on the first line is
  // missed; an opening "X: y" line avoids that. Leading spaces and quotes are stripped and a value
  // ends at a semicolon, so "a;b" gives "a". Without a dot line the body runs to the end of the
  // file, with no line break added.
  struct Case {
    const char* what;
    std::string message;
    bool hasSubject;
    const char* subject;
    const char* noteStart;
  } cases[] = {
      {"no headers at all", "\r\nbody\r\n.\r\n", false, "", "(SMTP2MAPI Forwarder) \r\nFrom : \r\n\r\nbody\r\n"},
      {"subject on the first line is not seen", "Subject: first\r\nFrom: a@b\r\n\r\nx\r\n.\r\n", false, "",
       "(SMTP2MAPI Forwarder) \r\nFrom : a@b\r\n\r\nx\r\n"},
      {"empty values", "From:\r\nSubject:\r\n\r\nx\r\n.\r\n", true, "",
       "(SMTP2MAPI Forwarder) \r\nFrom : \r\n\r\nx\r\n"},
      {"quoted value cut at the semicolon", "X: y\r\nFrom:  \"Al <a@b>\"\r\nSubject: a;b\r\n\r\nx\r\n.\r\n", true, "a",
       "(SMTP2MAPI Forwarder) \r\nFrom : Al <a@b>\r\n\r\nx\r\n"},
      {"multipart without boundary is one text",
       "X: y\r\nContent-Type: multipart/mixed\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nx\r\n.\r\n", false, "",
       "(SMTP2MAPI Forwarder) \r\nFrom : \r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nx\r\n"},
      {"no end-of-data line", "X: y\r\n\r\nlast", false, "", "(SMTP2MAPI Forwarder) \r\nFrom : \r\n\r\nlast"},
  };
  for (const Case& c : cases) {
    // The subject is assigned only when it is not null, so without this reset a case without one
    // would still show the subject of an earlier case.
    sent = Sent{};
    PutQueueFile("h.in", {"Bob;SMTP:bob@corp"}, c.message);
    EXPECT_EQ(Convert("h.in"), CMC_SUCCESS) << c.what;
    EXPECT_EQ(sent.hasSubject, c.hasSubject) << c.what;
    EXPECT_EQ(sent.subject, c.subject) << c.what;
    EXPECT_EQ(sent.note, c.noteStart) << c.what;
    EXPECT_TRUE(sent.attachments.empty()) << c.what;
  }
}

// A name from the message can never leave cmcqueue/ nor replace a file.
TEST_F(Converter, AttachmentNamesStayPlainFilesOfTheQueueFolder) {
  // The folder exists so that a write that followed the path in a name could succeed and be
  // noticed below.
  platform::MakeFolder("outside");
  Put("cmcqueue/taken.pdf", "another message's file");
  PutQueueFile("m7.in", {"Bob;SMTP:bob@corp"},
               Multipart(Base64Part("../../evil", "1") + Base64Part("..\\outside\\win.bat", "2") +
                         Base64Part(".hidden", "3") + Base64Part("..", "4") + Base64Part("m7.in", "5") +
                         Base64Part("same.pdf", "6") + Base64Part("same.pdf", "7") + Base64Part("taken.pdf", "8")));
  EXPECT_EQ(Convert("m7.in"), CMC_SUCCESS);
  std::vector<std::string> titles;
  for (const SentAttachment& a : sent.attachments) {
    titles.push_back(a.title);
    EXPECT_EQ(a.path, QueueFolder() + a.title);
    EXPECT_TRUE(a.existed) << a.title;
  }
  // Only the part after the last slash or backslash is used, and leading dots go. Nothing is left
  // of "..", so the fourth attachment is named by its number, mes4.out. The ending .in gets .out
  // added, which keeps it off the queue file m7.in. A name already used, by this message or by a
  // file in the folder, gets "(2)".
  EXPECT_EQ(titles, (std::vector<std::string>{"evil", "win.bat", "hidden", "mes4.out", "m7.in.out", "same.pdf",
                                              "same(2).pdf", "taken(2).pdf"}));
  ASSERT_EQ(sent.attachments.size(), 8u);
  EXPECT_EQ(sent.attachments[1].bytes, "2");
  EXPECT_EQ(sent.attachments[6].bytes, "7");
  EXPECT_EQ(Slurp("cmcqueue/taken.pdf"), "another message's file");
  EXPECT_TRUE(platform::ListFiles("outside", "*").empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/../evil"));
  // taken.pdf is still there, so cleanup removes what this conversion wrote and not every file
  // whose name was asked for.
  EXPECT_EQ(platform::ListFiles("cmcqueue", "*"), (std::vector<std::string>{"m7.in", "taken.pdf"}));
}

TEST_F(Converter, SixteenAttachmentFilesAtMost) {
  std::string parts;
  for (int i = 1; i <= 18; ++i) parts += Base64Part("f" + std::to_string(i) + ".bin", std::to_string(i));
  PutQueueFile("m8.in", {"Bob;SMTP:bob@corp"}, Multipart(parts));
  EXPECT_EQ(Convert("m8.in"), CMC_SUCCESS);
  // Parts 17 and 18 are dropped and the send still succeeds. The first sixteen are kept in order,
  // so the flag falls on f16.bin.
  ASSERT_EQ(sent.attachments.size(), 16u);
  EXPECT_EQ(sent.attachments[15].title, "f16.bin");
  EXPECT_EQ(sent.attachments[15].bytes, "16");
  EXPECT_EQ(sent.attachments[14].flags, 0u);
  EXPECT_EQ(sent.attachments[15].flags, CMC_ATT_LAST_ELEMENT);
}

TEST(CmcParse, RoutingLines) {
  const std::string longUser(70, 'u'), longAddress(50, 'a');
  // The user starts after the first colon, which is why "a:b" stays whole, and both fields need a
  // closing semicolon. Fields may be empty. Long ones are cut without an error: 70 characters to
  // 63 for the user, 50 to 46 for the address.
  struct Case {
    std::string line;
    bool ok;
    std::string user, address;
  } cases[] = {
      {"X-CMC_TO:Bob Smith;SMTP:bob@corp;\n", true, "Bob Smith", "SMTP:bob@corp"},
      {"X-CMC_TO:;;\n", true, "", ""},
      {"X-CMC_TO:" + longUser + ";" + longAddress + ";\n", true, longUser.substr(0, 63), longAddress.substr(0, 46)},
      {"X-CMC_TO:a:b;c;\n", true, "a:b", "c"},
      {"X-CMC_TO:Bob;SMTP:bob@corp\n", false, "", ""},
      {"no colon;a;\n", false, "", ""},
      {"rest of a long line\n", false, "", ""},
  };
  for (const Case& c : cases) {
    std::optional<CmcRoute> route = ParseRoutingLine(c.line);
    // Stops the test on a mismatch, so that the optional is never read when empty.
    ASSERT_EQ(route.has_value(), c.ok) << c.line;
    if (!route) continue;
    EXPECT_EQ(route->mapiUser, c.user) << c.line;
    EXPECT_EQ(route->mapiAddress, c.address) << c.line;
  }
}

TEST(CmcParse, BoundaryAndPartHeaders) {
  // The stored boundary already has its leading "--". The 29 characters compared include the line
  // feed: 1 + 14 for "Content-Type: " + 14 for "multipart/mixe", so the final d plays no part.
  // Letter case is ignored, a boundary on a folded line is found, and an empty one makes the
  // message not multipart.
  struct Case {
    const char* block;
    bool multipart;
    const char* boundary;
  } cases[] = {
      {"X: 1\r\nContent-Type: multipart/mixed; boundary=\"a b\"\r\n", true, "--a b"},
      {"X: 1\r\nContent-Type: MULTIPART/MIXED;\r\n boundary=plain\r\n", true, "--plain"},
      {"X: 1\r\nContent-Type: multipart/mixe; boundary=x\r\n", true, "--x"},  // 29 characters compared
      {"X: 1\r\nContent-Type: multipart/alternative; boundary=x\r\n", false, ""},
      {"X: 1\r\nContent-Type: multipart/mixed; boundary=\"\"\r\n", false, ""},
      {"Content-Type: multipart/mixed; boundary=x\r\n", false, ""},  // first line: no LF before it
  };
  for (const Case& c : cases) {
    MessageHeaders h = ParseHeaderBlock(c.block);
    EXPECT_EQ(h.multipart, c.multipart) << c.block;
    EXPECT_EQ(h.boundary, c.boundary) << c.block;
  }
  // Unlike the message block, a part's header is found on the very first line. The type and the
  // name come back in lower case.
  PartHeaders part = ParsePartHeaders(
      "Content-Type: Application/PDF; NAME=\"Report.PDF\"\r\nContent-Transfer-Encoding: BASE64\r\n"
      "Content-Disposition: attachment; filename=r.pdf\r\nContent-Description: the report\r\n");
  EXPECT_EQ(part.contentType, "application/pdf");
  EXPECT_EQ(part.name, "report.pdf");
  EXPECT_EQ(part.fileName, "r.pdf");
  EXPECT_EQ(part.disposition, "attachment");
  EXPECT_EQ(part.description, "the report");
  EXPECT_FALSE(part.charset);
  EXPECT_TRUE(part.IsBase64());
  EXPECT_TRUE(part.Counts());
  // A description alone does not make the block count as part headers.
  EXPECT_FALSE(ParsePartHeaders("Content-Description: alone\r\n").Counts());
}

TEST(CmcParse, PlainAttachmentNames) {
  struct Case {
    const char* wanted;
    const char* plain;
  } cases[] = {
      {"report.pdf", "report.pdf"}, {"../../evil", "evil"}, {"a\\b\\c.txt", "c.txt"},
      {"...dots", "dots"},          {"..", "mes3.out"},     {"", "mes3.out"},
      {"dir/", "mes3.out"},         {"x.IN", "x.IN.out"},   {"tab\there", "tab_here"},
  };
  // The number 3 matters only when no usable name is left, as for "dir/", which gives mes3.out.
  // The test for .in ignores case, and a tab turns into an underscore.
  for (const Case& c : cases) EXPECT_EQ(PlainAttachmentName(c.wanted, 3), c.plain) << c.wanted;
  EXPECT_EQ(PlainAttachmentName(std::string(300, 'n'), 1).size(), 100u);
  // The number goes before the extension, or at the end when there is none.
  EXPECT_EQ(NumberedName("a.pdf", 2), "a(2).pdf");
  EXPECT_EQ(NumberedName("noext", 3), "noext(3)");
}

TEST(Base64Stream, GroupsAcrossFeedsAndTheFinalPartialGroup) {
  // Four characters carry three bytes, and "TW" then "Fu" shows a group kept between feeds. Three
  // characters give two bytes and two give one, but a lone "T" is only six bits and gives nothing.
  // Characters outside the alphabet are skipped.
  struct Case {
    std::vector<std::string> pieces;
    std::string bytes;
  } cases[] = {
      {{"TWFu"}, "Man"}, {{"TW", "Fu\r\n"}, "Man"}, {{"TWE=\r\n"}, "Ma"}, {{"TQ==\r\n"}, "M"},
      {{"T"}, ""},       {{"T!W*F u"}, "Man"},      {{"", "===="}, ""},
  };
  for (const Case& c : cases) {
    // The decoder keeps an unfinished group, so each case needs its own, and Finish must come
    // after the last piece.
    Base64Stream decoder;
    std::string out;
    for (const std::string& piece : c.pieces) decoder.Feed(piece, out);
    decoder.Finish(out);
    EXPECT_EQ(out, c.bytes) << c.pieces[0];
  }
}
