// The relay client's byte-level machines: the reply reader, the DATA
// encoder and the DNS answer parser, each fed its input split every way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/mx_lookup.h"
#include "relay/smtp_reply.h"
#include "relay/wire_data.h"

namespace {

using namespace std::string_literals;
using Status = SmtpReplyReader::Status;

// One reply and what the reader should report. The code and first line are compared only when the
// status is Complete.
struct ReplyCase {
  const char* label;
  std::string bytes;
  Status status;
  int code;
  std::string first;
};

// Feeds the first `cut` bytes, then the rest in pieces of `step`. For "250\r\n" with cut 1 and
// step 3 the reader sees "2", "50\r" and "\n". A step of 0 would never end the loop.
SmtpReplyReader ReadInPieces(const std::string& bytes, std::size_t cut, std::size_t step) {
  SmtpReplyReader reader;
  reader.Feed(std::string_view(bytes).substr(0, cut));
  for (std::size_t at = cut; at < bytes.size(); at += step) reader.Feed(std::string_view(bytes).substr(at, step));
  return reader;
}

TEST(SmtpReplyReader, WholeRepliesHoweverSplit) {
  // In a multi-line reply the code comes from the last line and the text from the first: "250-a",
  // "251 b" gives 251 and "250-a". Control bytes inside the text come back as '?', and the s
  // suffix keeps the literal going past its NUL. The endless reply has no line end at all, so only
  // the size limit can stop it.
  const std::vector<ReplyCase> cases = {
      {"one line", "220 ready\r\n", Status::Complete, 220, "220 ready"},
      {"code alone", "250\r\n", Status::Complete, 250, "250"},
      {"multi-line", "220-first\r\n220-second\r\n220 last\r\n", Status::Complete, 220, "220-first"},
      {"continuation only", "220-first\r\n", Status::Partial, 0, "220-first"},
      {"no line end yet", "220 ready", Status::Partial, 0, ""},
      {"bare LF tolerated", "250 ok\n", Status::Complete, 250, "250 ok"},
      {"spaces trimmed", "550   no such user  \r\n", Status::Complete, 550, "550   no such user"},
      {"last line's code", "250-a\r\n251 b\r\n", Status::Complete, 251, "250-a"},
      {"not a code", "hello\r\n", Status::Malformed, 0, ""},
      {"short code", "22\r\n", Status::Malformed, 0, ""},
      {"letter after code", "220x\r\n", Status::Malformed, 0, ""},
      {"code out of range", "600 what\r\n", Status::Malformed, 0, ""},
      {"control bytes in text", "250 a\0b\rc\x1b\r\n"s, Status::Complete, 250, "250 a?b?c?"},
      {"endless reply", "220-" + std::string(SmtpReplyReader::kMaxReply, 'x'), Status::TooLong, 0, ""},
  };
  for (const ReplyCase& c : cases) {
    // Short replies are cut at every offset, both ends included. Those over 100 bytes get four
    // cuts, at 0 and at each third, to keep the run short.
    for (std::size_t cut = 0; cut <= c.bytes.size(); cut += (c.bytes.size() > 100 ? c.bytes.size() / 3 : 1)) {
      // The last step is longer than the reply, so the rest arrives in one piece, and it is never
      // 0.
      for (std::size_t step : {std::size_t{1}, std::size_t{3}, c.bytes.size() + 1}) {
        const SmtpReplyReader reader = ReadInPieces(c.bytes, cut, step);
        SCOPED_TRACE(std::string(c.label) + " cut " + std::to_string(cut) + " step " + std::to_string(step));
        ASSERT_EQ(reader.State(), c.status);
        if (c.status == Status::Complete) {
          EXPECT_EQ(reader.Code(), c.code);
          EXPECT_EQ(reader.FirstLine(), c.first);
        }
      }
    }
  }
}

TEST(SmtpReplyReader, BytesAfterAReplyStartTheNext) {
  SmtpReplyReader reader;
  // This feed holds one whole reply and all of the next line but its line feed.
  ASSERT_EQ(reader.Feed("220 hi\r\n250-a\r"), Status::Complete);
  EXPECT_EQ(reader.Code(), 220);
  // The status still belongs to the first reply. The second is complete in the buffer, but it only
  // shows after Next().
  EXPECT_EQ(reader.Feed("\n250 b\r\n"), Status::Complete);
  EXPECT_EQ(reader.Code(), 220) << "a complete reply is not changed by later bytes";
  ASSERT_EQ(reader.Next(), Status::Complete);
  EXPECT_EQ(reader.Code(), 250);
  EXPECT_EQ(reader.FirstLine(), "250-a");
  // Both replies are used up, so the reader is back to waiting for a first line.
  EXPECT_EQ(reader.Next(), Status::Partial);
}

// A message as stored and as it must go out after DATA. Text-mode storing puts a CR before each
// LF, so a received CR LF is stored as CR CR LF.
struct WireCase {
  const char* label;
  std::string stored;  // the data file as the store wrote it
  std::string wire;
};

TEST(WireDataEncoder, StoredLinesLeaveWithCrLfAndNoEarlyEnd) {
  // Only the closing dot line leaves as ".\r\n"; a dot line before it gets a second dot. Without
  // that, the receiver would end the message at the middle dot and take the MAIL FROM text after
  // it as a command. Bare CR and bare LF also go out as CR LF, so a dot after one now starts a
  // line and needs stuffing, while "..x" after a full line end was stuffed by the client and stays
  // as it is. A missing end line is added: "a" becomes "a\r\n.\r\n".
  const std::vector<WireCase> cases = {
      {"CR LF lines as received", "a\r\r\nb\r\r\n.\r\r\n", "a\r\nb\r\n.\r\n"},
      {"bare LF lines", "a\r\nb\r\r\n.\r\r\n", "a\r\nb\r\n.\r\n"},
      {"\\n.\\n inside", "a\r\n.\r\nb\r\r\n.\r\r\n", "a\r\n..\r\nb\r\n.\r\n"},
      {"\\r\\n.\\r inside", "a\r\r\n.\rb\r\r\n.\r\r\n", "a\r\n..\r\nb\r\n.\r\n"},
      {"dot line in the middle", "a\r\r\n.\r\r\nMAIL FROM:<x@y.test>\r\r\n.\r\r\n",
       "a\r\n..\r\nMAIL FROM:<x@y.test>\r\n.\r\n"},
      {"two dot lines", ".\r\r\n.\r\r\n", "..\r\n.\r\n"},
      {"dot line then empty line", ".\r\r\n\r\r\n.\r\r\n", "..\r\n\r\n.\r\n"},
      {"client-stuffed line kept", "..x\r\r\n.\r\r\n", "..x\r\n.\r\n"},
      {"dot after bare LF stuffed", "a\r\n..x\r\r\n.\r\r\n", "a\r\n...x\r\n.\r\n"},
      {"dot after bare CR stuffed", "a\r.b\r\r\n.\r\r\n", "a\r\n..b\r\n.\r\n"},
      {"final dot after bare LF", "a\r\n.\r\r\n", "a\r\n..\r\n.\r\n"},
      {"bare CR", "a\rb\r\r\n.\r\r\n", "a\r\nb\r\n.\r\n"},
      {"bare CR before CR LF", "a\r\r\r\n.\r\r\n", "a\r\n\r\n.\r\n"},
      {"stored bare LF", "a\nb\r\r\n.\r\r\n", "a\r\nb\r\n.\r\n"},
      {"NUL bytes", "a\0b\r\r\n\0\r\r\n.\r\r\n"s, "a\0b\r\n\0\r\n.\r\n"s},
      {"300-byte line", std::string(300, 'x') + "\r\r\n.\r\r\n", std::string(300, 'x') + "\r\n.\r\n"},
      {"empty message", ".\r\r\n", ".\r\n"},
      {"empty file", "", ".\r\n"},
      {"no end line, mid-line", "a", "a\r\n.\r\n"},
      {"no end line, after a line", "a\r\r\n", "a\r\n.\r\n"},
      {"dot without line end", "a\r\r\n.", "a\r\n..\r\n.\r\n"},
      {"trailing bare CR", "a\r", "a\r\n.\r\n"},
  };
  for (const WireCase& c : cases) {
    // Each offset is tried, so CR CR LF and the dot are also split between feeds; the two end cuts
    // feed an empty piece.
    for (std::size_t cut = 0; cut <= c.stored.size(); ++cut) {
      SCOPED_TRACE(std::string(c.label) + " cut at " + std::to_string(cut));
      WireDataEncoder encoder;
      std::string out;
      encoder.Feed(std::string_view(c.stored).substr(0, cut), out);
      encoder.Feed(std::string_view(c.stored).substr(cut), out);
      // Finish has to come last: whether a dot line is the end or content is known only once
      // nothing follows it. ".\r\r\n" alone gives ".\r\n", but with a second one after it the
      // first becomes "..\r\n".
      encoder.Finish(out);
      ASSERT_EQ(out, c.wire);
    }
    WireDataEncoder bytewise;
    std::string out;
    // The view points at the loop's own copy of the byte, so the encoder must carry what is
    // pending by value from one call to the next.
    for (char ch : c.stored) bytewise.Feed(std::string_view(&ch, 1), out);
    bytewise.Finish(out);
    EXPECT_EQ(out, c.wire) << c.label << " fed byte by byte";
  }
}

// A DNS answer built byte by byte: header, one question, the given answers.
class DnsMessage {
 public:
  // `answers` goes into the low byte of the count, so it must stay below 256 and match the number
  // of Answer() calls that follow.
  explicit DnsMessage(unsigned answers) {
    bytes_ = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, static_cast<unsigned char>(answers), 0, 0, 0, 0};
    // The capital letter is deliberate input: the expected exchange names are in lower case.
    Labels({"Example", "test"});
    End();
    // Type 15 is MX and class 1 is IN, which close the question.
    U16(15);
    U16(1);
  }
  // The DNS header is 12 bytes long, so the question's name starts at this offset and the answers
  // can point back to it.
  static constexpr unsigned kQuestionName = 12;

  // Writes length-prefixed labels without ending the name; the caller must follow with End() or
  // Pointer().
  void Labels(const std::vector<std::string>& labels) {
    for (const std::string& l : labels) {
      bytes_.push_back(static_cast<unsigned char>(l.size()));
      bytes_.insert(bytes_.end(), l.begin(), l.end());
    }
  }
  // The two top bits mark a compression pointer and the other 14 hold the offset from the start of
  // the message: 12 becomes C0 0C.
  void Pointer(unsigned offset) {
    bytes_.push_back(static_cast<unsigned char>(0xC0 | (offset >> 8)));
    bytes_.push_back(static_cast<unsigned char>(offset & 0xFF));
  }
  void End() { bytes_.push_back(0); }  // the root label ends a name
  // DNS numbers go high byte first, so 3600 becomes 0E 10.
  void U16(unsigned v) {
    bytes_.push_back(static_cast<unsigned char>(v >> 8));
    bytes_.push_back(static_cast<unsigned char>(v & 0xFF));
  }
  // An answer record owned by the question's name; `rdata` writes its data.
  template <typename F>
  void Answer(unsigned type, F rdata) {
    Pointer(kQuestionName);
    U16(type);
    U16(1);
    // The time to live has 32 bits, written as two halves: 0 and 3600.
    U16(0);
    U16(3600);
    // The data length is not known yet, so two zero bytes hold its place and are filled in after
    // rdata(). An index is kept rather than a pointer because the vector may move as it grows.
    const std::size_t lengthAt = bytes_.size();
    U16(0);
    rdata();
    // The 2 takes off the length field itself. A null MX adds 2 bytes of preference and 1 of root
    // label, so 5 - 2 = 3.
    const std::size_t length = bytes_.size() - lengthAt - 2;
    bytes_[lengthAt] = static_cast<unsigned char>(length >> 8);
    bytes_[lengthAt + 1] = static_cast<unsigned char>(length & 0xFF);
  }
  std::size_t Size() const { return bytes_.size(); }
  const std::vector<unsigned char>& Bytes() const { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

// Turns records into "preference exchange" strings so that one comparison checks values and order,
// and a failure prints readably.
std::vector<std::string> Exchangers(const std::vector<MxRecord>& records) {
  std::vector<std::string> out;
  for (const MxRecord& r : records) out.push_back(std::to_string(r.preference) + " " + r.exchange);
  return out;
}

TEST(ParseMxAnswer, SortsByPreferenceAndFollowsPointers) {
  DnsMessage m(4);
  std::size_t mx2At = 0;
  m.Answer(15, [&] {
    m.U16(20);
    // Taken after the preference, so it is the offset of the "MX2" label, where a name may be
    // pointed at.
    mx2At = m.Size();
    m.Labels({"MX2"});
    m.Pointer(DnsMessage::kQuestionName);
  });
  m.Answer(5, [&] { m.Labels({"alias", "test"}), m.End(); });  // a CNAME is skipped
  m.Answer(15, [&] {
    m.U16(10);
    m.Labels({"mail", "other"});
    m.End();
  });
  m.Answer(15, [&] {
    m.U16(20);
    m.Labels({"backup"});
    // The name takes two hops: "backup", then "MX2" at mx2At, then the question's name at 12.
    m.Pointer(static_cast<unsigned>(mx2At));  // a pointer to a name that itself ends in a pointer
  });
  std::vector<MxRecord> records;
  ASSERT_TRUE(ParseMxAnswer(m.Bytes().data(), m.Size(), records));
  // Preference 10 moves ahead although it came later, and the two records with 20 keep the order
  // of the answer.
  EXPECT_EQ(Exchangers(records),
            (std::vector<std::string>{"10 mail.other", "20 mx2.example.test", "20 backup.mx2.example.test"}));
  // The header promises four answers, so a message cut anywhere, even one byte short, has to be
  // refused rather than give a partial list.
  for (std::size_t cut = 0; cut < m.Size(); ++cut) {
    EXPECT_FALSE(ParseMxAnswer(m.Bytes().data(), cut, records)) << "truncated to " << cut << " bytes";
  }
}

TEST(ParseMxAnswer, NullMxAndBrokenNames) {
  DnsMessage nullMx(1);
  nullMx.Answer(15, [&] {
    // Preference 0 with the root name is a null MX: the domain takes no mail. It stays in the list
    // with an empty exchange, unlike the answer without records below.
    nullMx.U16(0);
    nullMx.End();
  });
  std::vector<MxRecord> records;
  ASSERT_TRUE(ParseMxAnswer(nullMx.Bytes().data(), nullMx.Size(), records));
  EXPECT_EQ(Exchangers(records), (std::vector<std::string>{"0 "}));

  DnsMessage loop(1);
  loop.Answer(15, [&] {
    loop.U16(10);
    // Size() is read before Pointer() adds its bytes, so the pointer holds its own offset. A
    // parser that followed it without a limit would never return.
    loop.Pointer(static_cast<unsigned>(loop.Size()));  // points at itself
  });
  EXPECT_FALSE(ParseMxAnswer(loop.Bytes().data(), loop.Size(), records));

  DnsMessage none(0);
  ASSERT_TRUE(ParseMxAnswer(none.Bytes().data(), none.Size(), records));
  // The vector has been through earlier parses, so this also needs old entries to be cleared. No
  // answers is a success, not an error.
  EXPECT_TRUE(records.empty());
}

TEST(SplitHostPort, HostAndOptionalPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    unsigned port;
  };
  // A missing port means 25, but a colon must be followed by a number from 1 to 65535 and nothing
  // else: 65536 is one too many and "25x" has a tail.
  for (const Case& c : std::vector<Case>{{"smart.test", true, "smart.test", 25},
                                         {"smart.test:587", true, "smart.test", 587},
                                         {"127.0.0.1:2525", true, "127.0.0.1", 2525},
                                         {"smart.test:", false, "", 0},
                                         {"smart.test:0", false, "", 0},
                                         {"smart.test:65536", false, "", 0},
                                         {"smart.test:25x", false, "", 0},
                                         {":25", false, "", 0},
                                         {"", false, "", 0}}) {
    std::string host;
    unsigned port = 0;
    ASSERT_EQ(SplitHostPort(c.text, host, port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host + ":" + std::to_string(port), std::string(c.host) + ":" + std::to_string(c.port));
    }
  }
}

}  // namespace
