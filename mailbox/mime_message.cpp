/*
 * Turns a stored mail file into what a reading view needs: decoded headers, one capped UTF-8 text,
 * a list of attachments and the bytes of a chosen part. The MimeMessage constructor parses the
 * file once; later calls flatten the part tree afresh into leaves, whose dotted paths link
 * Attachments to PartInfo and StreamPart. Decoded bytes run from GMime through a custom output
 * stream into a ByteSink, which counts, converts or forwards them and can stop the copy. GMime
 * must be initialised before use, so the constructor, DecodeHeaderText and RawMessageText each
 * begin with Options.
 */
#include "mailbox/mime_message.h"

#include <gmime/gmime.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "mailbox/html_text.h"
#include "mailbox/stored_wire_stream.h"
#include "platform/ascii.h"

namespace {

// GMime's global state, made once for every thread; the fallback charsets
// are tried in turn on 8-bit header text that declares none.
GMimeParserOptions* Options() {
  static std::once_flag once;
  static GMimeParserOptions* options = nullptr;
  // Threads that arrive during the first call wait here until the options are complete. The
  // options are never freed, so the pointer stays good for the whole run.
  std::call_once(once, [] {
    g_mime_init();
    options = g_mime_parser_options_new();
    const char* fallback[] = {"UTF-8", "ISO-8859-1", nullptr};
    g_mime_parser_options_set_fallback_charsets(options, fallback);
  });
  return options;
}

// Takes ownership of a string allocated by GLib: copies it, then frees it. Null gives an empty
// string. Do not pass it text that GMime still owns.
std::string TakeString(char* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// A write-only stream handing each write to a ByteSink; a sink that says
// stop makes the write fail, which ends GMime's copy.
struct SinkStream {
  // The parent must stay the first member, here and in the class struct: GObject treats a pointer
  // to one as a pointer to the other.
  GMimeStream parent;
  const ByteSink* sink;
};
struct SinkStreamClass {
  GMimeStreamClass parent_class;
};

}  // namespace

// The macro declares sink_stream_init and sink_stream_class_init as static functions at global
// scope. Their definitions below must therefore stay outside the unnamed namespace and keep these
// names.
G_DEFINE_TYPE(SinkStream, sink_stream, GMIME_TYPE_STREAM)

namespace {
ssize_t SinkWrite(GMimeStream* stream, const char* buf, size_t len) {
  const ByteSink& sink = *reinterpret_cast<SinkStream*>(stream)->sink;
  return sink(std::string_view(buf, len)) ? static_cast<ssize_t>(len) : -1;
}
int SinkFlush(GMimeStream*) { return 0; }
}  // namespace

static void sink_stream_class_init(SinkStreamClass* klass) {
  klass->parent_class.write = SinkWrite;
  klass->parent_class.flush = SinkFlush;
}
static void sink_stream_init(SinkStream* stream) { stream->sink = nullptr; }

namespace {

// The stream only borrows the sink, so the sink must outlive it. The caller owns the returned
// reference. The bounds 0 and -1 mean a stream without an end.
GMimeStream* NewSinkStream(const ByteSink& sink) {
  auto* stream = static_cast<SinkStream*>(g_object_new(sink_stream_get_type(), nullptr));
  stream->sink = &sink;
  g_mime_stream_construct(&stream->parent, 0, -1);
  return &stream->parent;
}

// One non-multipart node of the tree, in depth-first order.
struct Leaf {
  // Borrowed from the message: a leaf is valid only while its GMimeMessage lives.
  GMimeObject* object;
  std::string path;
  bool inAlternative;
  bool inForward;  // inside a message/rfc822 part
};

// Takes an index from 0 and numbers from 1: parent "2" with index 0 gives "2.1", and an empty
// parent with index 1 gives "2".
std::string ChildPath(const std::string& parent, int i) {
  return (parent.empty() ? "" : parent + ".") + std::to_string(i + 1);
}

// Part paths number a multipart's children from 1; a message/rfc822 part
// at P numbers its message's parts P.1, P.2 (a single part is P.1), as IMAP
// does (RFC 3501 section 6.4.5).
void Walk(GMimeObject* object, const std::string& path, bool alternative, bool forward, std::vector<Leaf>& leaves) {
  if (GMIME_IS_MULTIPART(object)) {
    auto* multipart = GMIME_MULTIPART(object);
    GMimeContentType* type = g_mime_object_get_content_type(object);
    // Inherited downwards, so an HTML part inside a multipart/related within the alternative still
    // counts as one of the alternatives.
    bool alt = alternative || g_mime_content_type_is_type(type, "multipart", "alternative");
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
      Walk(g_mime_multipart_get_part(multipart, i), ChildPath(path, i), alt, forward, leaves);
    }
    return;
  }
  // Only a top object that is not multipart arrives without a path; it is part "1".
  std::string here = path.empty() ? "1" : path;
  leaves.push_back({object, here, alternative, forward});
  if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    GMimeObject* top = inner != nullptr ? g_mime_message_get_mime_part(inner) : nullptr;
    // A multipart inside a forwarded message gets no number of its own. With the message at "2",
    // its children are "2.1" and "2.2", while a lone text part is "2.1" as well. The alternative
    // flag starts again at false, since it describes the outer message.
    if (top != nullptr) Walk(top, GMIME_IS_MULTIPART(top) ? here : here + ".1", false, true, leaves);
  }
}

std::vector<Leaf> Leaves(GMimeMessage* message) {
  std::vector<Leaf> leaves;
  GMimeObject* top = message != nullptr ? g_mime_message_get_mime_part(message) : nullptr;
  if (top != nullptr) Walk(top, "", false, false, leaves);
  return leaves;
}

bool IsAttachmentDisposition(GMimeObject* object) {
  const char* disposition = g_mime_object_get_disposition(object);
  return disposition != nullptr && platform::EqualsIgnoreCase(disposition, "attachment");
}

std::string MimeType(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  return type != nullptr ? platform::ToLowerAscii(TakeString(g_mime_content_type_get_mime_type(type))) : "";
}

bool IsText(const Leaf& leaf, const char* subtype) {
  if (!GMIME_IS_PART(leaf.object) || IsAttachmentDisposition(leaf.object)) return false;
  GMimeContentType* type = g_mime_object_get_content_type(leaf.object);
  return type != nullptr && g_mime_content_type_is_type(type, "text", subtype);
}

// The leaf whose text is shown: the first text/plain, else the first
// text/html; -1 when there is neither.
int ShownLeaf(const std::vector<Leaf>& leaves) {
  // The subtype is the outer loop, so a text/plain anywhere in the tree, even in a forwarded
  // message, wins over a text/html that comes earlier.
  for (const char* subtype : {"plain", "html"}) {
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      if (IsText(leaves[i], subtype)) return static_cast<int>(i);
    }
  }
  return -1;
}

std::string NameOf(GMimeObject* object) {
  if (GMIME_IS_PART(object)) {
    // GMime decodes RFC 2231 parameters and RFC 2047 words of the name.
    const char* name = g_mime_part_get_filename(GMIME_PART(object));
    if (name != nullptr) return ValidUtf8(name);
  }
  if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    const char* subject = inner != nullptr ? g_mime_message_get_subject(inner) : nullptr;
    // A forwarded message has no file name here, so its subject serves as one: "Hello" becomes
    // "Hello.eml".
    if (subject != nullptr && *subject != '\0') return ValidUtf8(std::string(subject) + ".eml");
  }
  return "";
}

// Writes the part's decoded bytes (a message/rfc822 part: the message) to
// the sink; false when the copy stopped early.
bool WriteDecoded(GMimeObject* object, const ByteSink& sink) {
  GMimeStream* out = NewSinkStream(sink);
  bool done = true;
  if (GMIME_IS_PART(object)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    // Writing the wrapper undoes the transfer encoding. A part without content writes nothing and
    // still counts as done.
    if (content != nullptr) done = g_mime_data_wrapper_write_to_stream(content, out) >= 0;
  } else if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (inner != nullptr) done = g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out) >= 0;
  }
  g_object_unref(out);
  return done;
}

// Runs the whole decoder just to count, holding none of the output; the cost grows with the size
// of the part.
std::uint64_t DecodedSize(GMimeObject* object) {
  std::uint64_t size = 0;
  WriteDecoded(object, [&size](std::string_view bytes) {
    size += bytes.size();
    return true;
  });
  return size;
}

bool IsAttachment(const Leaf& leaf) {
  // An explicit disposition or a name is enough, even within an alternative or a forwarded
  // message.
  if (IsAttachmentDisposition(leaf.object) || !NameOf(leaf.object).empty()) return true;
  // The other alternatives of the shown text, and the parts of a forwarded
  // message (which downloads whole), are no attachments of their own.
  return !leaf.inAlternative && !leaf.inForward;
}

// Steps back from a cut position to the start of the character it would split: in the bytes C3 A9,
// position 1 becomes 0. A position at the end of the text is returned unchanged.
std::size_t Utf8Boundary(const std::string& text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

bool IsValidUtf8(std::string_view text) { return ValidUtf8(text) == text; }

std::string Latin1ToUtf8(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out.push_back(c);
    } else {
      // Latin-1 codes equal the first 256 Unicode code points, so two bytes suffice: E9 becomes C3
      // A9.
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

// Collects text up to the cap; says stop once it is reached.
class CappedText {
 public:
  bool Add(std::string_view piece) {
    text_.append(piece);
    // Text of exactly the cap goes on; only a byte beyond it stops the input. That excess is what
    // tells Finish that something was cut, so the buffer may exceed the cap by one piece.
    return text_.size() <= kShownTextCap;
  }
  std::string& Text() { return text_; }
  // Cuts at the cap (on a character boundary) and drops the CR of CR LF.
  std::string Finish(bool& cut) {
    cut = text_.size() > kShownTextCap;
    if (cut) text_.resize(Utf8Boundary(text_, kShownTextCap));
    std::string out;
    out.reserve(text_.size());
    for (std::size_t i = 0; i < text_.size(); ++i) {
      if (text_[i] == '\r' && i + 1 < text_.size() && text_[i + 1] == '\n') continue;
      out.push_back(text_[i]);
    }
    return ValidUtf8(out);
  }

 private:
  std::string text_;
};

// The UTF-8 text of a part going into the shown text: for HTML its plain
// text, which needs the pieces in order and a last call.
class ShownText {
 public:
  explicit ShownText(bool html) : html_(html) {}
  bool Add(std::string_view utf8, bool last = false) {
    if (!html_) return text_.Add(utf8);
    std::string plain;
    html_text_.Feed(utf8, plain);
    // The last call must come even with no bytes left, so that the HTML converter can give out
    // what it still holds.
    if (last) html_text_.Finish(plain);
    return text_.Add(plain);
  }
  std::string Finish(bool& cut) { return text_.Finish(cut); }

 private:
  bool html_;
  CappedText text_;
  HtmlToText html_text_;
};

std::string Filtered(GMimeFilter* filter, std::string_view piece, bool last) {
  std::size_t out_len = 0, out_pre = 0;
  char* out = nullptr;
  char* in = const_cast<char*>(piece.data());
  // Completing also flushes what the filter kept from earlier pieces, such as half of a multibyte
  // character. The output belongs to the filter and is copied before the next call.
  if (last) {
    g_mime_filter_complete(filter, in, piece.size(), 0, &out, &out_len, &out_pre);
  } else {
    g_mime_filter_filter(filter, in, piece.size(), 0, &out, &out_len, &out_pre);
  }
  return std::string(out, out_len);
}

// The part's text in UTF-8: its transfer encoding undone, then its charset
// (none, or one iconv does not know: UTF-8 when the bytes are that, else
// Latin-1, decided on the whole text), then for HTML the plain text of it.
std::string PartText(GMimeObject* object, bool html, bool& cut) {
  const char* charset = g_mime_object_get_content_type_parameter(object, "charset");
  // Null for a charset iconv does not know, which then takes the same path as no charset at all.
  GMimeFilter* convert = charset != nullptr ? g_mime_filter_charset_new(charset, "UTF-8") : nullptr;
  ShownText text(html);
  std::string raw;
  WriteDecoded(object, [&](std::string_view piece) {
    if (convert != nullptr) return text.Add(Filtered(convert, piece, false));
    raw.append(piece);
    // Nothing is converted yet: a single piece may end inside a character and could not show
    // whether the text is UTF-8.
    return raw.size() <= kShownTextCap;
  });
  bool over = false;  // raw text past the cap
  if (convert != nullptr) {
    text.Add(Filtered(convert, "", true), true);
    g_object_unref(convert);
  } else {
    over = raw.size() > kShownTextCap;
    // The cut must fall on a character boundary before the check below. Half a character at the
    // end would make good UTF-8 fail it, and the whole text would be read as Latin-1.
    if (over) raw.resize(Utf8Boundary(raw, kShownTextCap));
    text.Add(IsValidUtf8(raw) ? raw : Latin1ToUtf8(raw), true);
  }
  std::string shown = text.Finish(cut);
  // Either limit counts: the raw bytes may have passed the cap, or Latin-1 text may have passed it
  // by growing in conversion.
  cut = cut || over;
  return shown;
}

bool IsTokenChar(char c) {
  // RFC 2045 section 5.1: any visible ASCII but tspecials.
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto u = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length; 0 marks a stray continuation byte or an impossible lead.
    std::size_t len = u < 0x80 ? 1 : (u >> 5) == 0x6 ? 2 : (u >> 4) == 0xE ? 3 : (u >> 3) == 0x1E ? 4 : 0;
    // C0 and C1 could only begin overlong forms of ASCII.
    bool ok = len > 0 && i + len <= text.size() && !(len == 2 && u < 0xC2);
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (ok && len == 3) {
      auto v = static_cast<unsigned char>(text[i + 1]);
      // E0 below A0 is overlong; ED from A0 on would encode a surrogate.
      ok = !(u == 0xE0 && v < 0xA0) && !(u == 0xED && v >= 0xA0);
    }
    if (ok && len == 4) {
      auto v = static_cast<unsigned char>(text[i + 1]);
      // F0 below 90 is overlong; F4 from 90 on lies beyond U+10FFFF.
      ok = !(u == 0xF0 && v < 0x90) && !(u == 0xF4 && v >= 0x90) && u <= 0xF4;
    }
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      // Only one byte is skipped, so a valid character right after a bad byte is kept. A text
      // ending in E2 82 gets two replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string DecodeHeaderText(const std::string& raw) {
  GMimeParserOptions* options = Options();
  std::string unfolded = TakeString(g_mime_utils_header_unfold(raw.c_str()));
  return ValidUtf8(TakeString(g_mime_utils_header_decode_text(options, unfolded.c_str())));
}

MimeMessage::MimeMessage(const std::string& stored_path) : path_(stored_path) {
  GMimeParserOptions* options = Options();
  GMimeStream* stream = OpenStoredWireStream(stored_path);
  if (stream == nullptr) return;
  // Set before parsing, so a file that opens but does not parse can be told from one that cannot
  // be opened.
  opened_ = true;
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  // Part contents stay references into the stream and are read on demand. They hold their own
  // references to it, so the unref below does not close it for them.
  g_mime_parser_set_persist_stream(parser, TRUE);
  message_ = g_mime_parser_construct_message(parser, options);
  g_object_unref(parser);
  g_object_unref(stream);
}

MimeMessage::~MimeMessage() {
  if (message_ != nullptr) g_object_unref(message_);
}

bool MimeMessage::HasHeader(const char* name) const {
  return message_ != nullptr && g_mime_object_get_header(GMIME_OBJECT(message_), name) != nullptr;
}

std::string MimeMessage::Header(const char* name) const {
  if (message_ == nullptr) return "";
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message_));
  GMimeHeader* header = g_mime_header_list_get_header(headers, name);
  // The raw value is used so that decoding goes through DecodeHeaderText with the fallback
  // charsets.
  const char* raw = header != nullptr ? g_mime_header_get_raw_value(header) : nullptr;
  return raw != nullptr ? DecodeHeaderText(raw) : "";
}

std::string MimeMessage::Text(bool& cut) const {
  cut = false;
  std::vector<Leaf> leaves = Leaves(message_);
  int shown = ShownLeaf(leaves);
  if (shown < 0) return "";
  const Leaf& leaf = leaves[static_cast<std::size_t>(shown)];
  return PartText(leaf.object, IsText(leaf, "html") && !IsText(leaf, "plain"), cut);
}

std::vector<MimeAttachment> MimeMessage::Attachments() const {
  std::vector<MimeAttachment> list;
  std::vector<Leaf> leaves = Leaves(message_);
  int shown = ShownLeaf(leaves);
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    // The shown part is left out even when it has a name.
    if (static_cast<int>(i) == shown || !IsAttachment(leaves[i])) continue;
    list.push_back({leaves[i].path, NameOf(leaves[i].object), MimeType(leaves[i].object),
                    DecodedSize(leaves[i].object)});
  }
  return list;
}

bool MimeMessage::PartInfo(const std::string& path, MimeAttachment& info) const {
  for (const Leaf& leaf : Leaves(message_)) {
    if (leaf.path != path) continue;
    // The size stays 0 because finding it would mean decoding the whole part.
    info = {leaf.path, NameOf(leaf.object), MimeType(leaf.object), 0};
    return true;
  }
  return false;
}

void MimeMessage::StreamPart(const std::string& path, const ByteSink& sink) const {
  for (const Leaf& leaf : Leaves(message_)) {
    // An unknown path never calls the sink, and an early stop is not reported; PartInfo tells
    // whether the part exists.
    if (leaf.path == path) WriteDecoded(leaf.object, sink);
  }
}

std::string RawMessageText(const std::string& stored_path, bool& cut) {
  // Called only for its side effect, the initialisation of GMime.
  Options();
  CappedText text;
  cut = false;
  GMimeStream* stream = OpenStoredWireStream(stored_path);
  if (stream == nullptr) return "";
  char buf[16 * 1024];
  ssize_t n = 0;
  while ((n = g_mime_stream_read(stream, buf, sizeof buf)) > 0 && text.Add(std::string_view(buf, n))) {
  }
  g_object_unref(stream);
  std::string& raw = text.Text();
  // Only the part that will be shown decides the charset, ending on a character boundary.
  // Conversion can double the length, so Finish must measure the cap afterwards.
  if (!IsValidUtf8(raw.substr(0, Utf8Boundary(raw, std::min(raw.size(), kShownTextCap))))) raw = Latin1ToUtf8(raw);
  return text.Finish(cut);
}

std::string SafeFileName(const std::string& name) {
  std::string out;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // Characters go before the dots are looked at: "./." turns into ".." only once the slash is
    // gone. Dropping CR and LF keeps the name on one header line.
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\' || c == '/') continue;
    out.push_back(c);
  }
  // One dot goes per turn, so "a...b" ends as "a.b".
  for (std::size_t at = out.find(".."); at != std::string::npos; at = out.find("..")) out.erase(at, 1);
  // When only dots are left, the search gives npos and the whole name is erased, which leads to
  // the default name.
  out.erase(0, out.find_first_not_of('.'));  // nor a hidden file
  return out.empty() ? "attachment" : out;
}

std::string PercentEncodedName(const std::string& name) {
  // The same cuts as the plain name, on the UTF-8 text.
  std::string safe;
  // Bytes from 0x80 up are kept, unlike in SafeFileName. Dropping NUL also matters below, where
  // strchr would match it as the end of its list.
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && c != '/' && c != '\\') safe.push_back(c);
  }
  for (std::size_t at = safe.find(".."); at != std::string::npos; at = safe.find("..")) safe.erase(at, 1);
  safe.erase(0, safe.find_first_not_of('.'));
  std::string out;
  for (char c : safe) {
    auto u = static_cast<unsigned char>(c);
    // RFC 5987 section 3.2.1 attr-char.
    if (std::isalnum(u) != 0 || std::strchr("!#$&+-.^_`|~", c) != nullptr) {
      out.push_back(c);
    } else {
      char hex[4];
      // The unsigned value keeps this to two digits: "é 1.txt" becomes "%C3%A9%201.txt".
      std::snprintf(hex, sizeof hex, "%%%02X", u);
      out += hex;
    }
  }
  return out.empty() ? "attachment" : out;
}

std::string SafeContentType(const std::string& type) {
  std::size_t slash = type.find('/');
  bool valid = slash != std::string::npos && slash > 0 && slash + 1 < type.size();
  // Only the first slash is exempt, so "a/b/c" fails, as does "text/html; charset=x" with its
  // semicolon and space.
  for (std::size_t i = 0; valid && i < type.size(); ++i) valid = i == slash || IsTokenChar(type[i]);
  return valid ? type : "application/octet-stream";
}
