// One stored message read as MIME (RFC 2045 to 2049) through GMime, for the
// reading view: header texts decoded to UTF-8, the text to show, the list of
// attachments and the decoded bytes of one part. The message is parsed from
// its file through a seekable stream, never read whole: parts stay ranges of
// the file, and only the shown text (capped) is held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeObject GMimeObject;

// The shown text is cut here, then ends with kTextCutLine.
inline constexpr std::size_t kShownTextCap = 1024 * 1024;
inline constexpr char kTextCutLine[] = "\n[text cut at 1 MiB]\n";

// A header field's text with RFC 2047 encoded words decoded and folded
// lines unfolded, as UTF-8 (text in no known charset is taken as Latin-1).
std::string DecodeHeaderText(const std::string& raw);

// Text made valid UTF-8: a byte that starts no valid sequence becomes U+FFFD.
std::string ValidUtf8(std::string_view text);

struct MimeAttachment {
  std::string path;  // dotted position in the MIME tree: "2", "2.1", "3.1.2"
  std::string name;  // decoded; may be empty
  std::string type;  // "type/subtype" as the part declares it, lower case
  std::uint64_t size = 0;  // decoded bytes
};

// Returns false to stop the output (the connection is gone).
using ByteSink = std::function<bool(std::string_view)>;

class MimeMessage {
 public:
  // Opens and parses the stored message file; Parsed() says whether it went.
  explicit MimeMessage(const std::string& stored_path);
  ~MimeMessage();
  MimeMessage(const MimeMessage&) = delete;
  MimeMessage& operator=(const MimeMessage&) = delete;

  bool Opened() const { return opened_; }
  bool Parsed() const { return message_ != nullptr; }
  // The decoded field of the top header; empty when absent.
  std::string Header(const char* name) const;
  bool HasHeader(const char* name) const;
  // The text to show, UTF-8, at most kShownTextCap bytes (then `cut`): the
  // first text/plain part, else the first text/html as plain text.
  std::string Text(bool& cut) const;
  std::vector<MimeAttachment> Attachments() const;
  // The name and type of the part at `path` (size left 0); false when no
  // part has that path.
  bool PartInfo(const std::string& path, MimeAttachment& info) const;
  // Sends the decoded bytes of the part at `path` in pieces.
  void StreamPart(const std::string& path, const ByteSink& sink) const;

 private:
  std::string path_;
  bool opened_ = false;
  GMimeMessage* message_ = nullptr;
};

// The stored message's wire text as UTF-8 (a message that does not parse
// is shown this way), capped like the shown text.
std::string RawMessageText(const std::string& stored_path, bool& cut);

// The safe forms of an attachment's name for Content-Disposition (RFC
// 6266): ASCII printable without '"', '\\', '/', ".." and leading dots, "attachment" when
// nothing is left; and the UTF-8 name percent-encoded for filename*.
std::string SafeFileName(const std::string& name);
std::string PercentEncodedName(const std::string& name);
// The declared type when it is a syntactically valid "type/subtype" (RFC
// 2045 section 5.1 tokens), else "application/octet-stream".
std::string SafeContentType(const std::string& type);
