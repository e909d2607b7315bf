// The RFC 5322 message the provider files for one recipient of a CMC send:
// the part shared by every recipient (MIME structure and body) is built
// once, the header block per recipient. Lines end LF, as Maildir files do.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cmcstore {

struct LetterAttachment {
  std::string fileName;  // a plain name (PlainFileName)
  std::string bytes;     // the file's contents
};

struct Letter {
  std::string textNote;  // bytes as given, any line ends
  std::vector<LetterAttachment> attachments;
};

// Content-Type and what follows it: a text/plain message, or multipart/mixed
// with the text first and one base64 part per attachment. uniqueToken makes
// the boundary (checked against the text, which is not encoded).
std::string LetterContent(const Letter& letter, const std::string& uniqueToken);

struct LetterHeader {
  std::string date;       // platform::MailDate, day in two digits
  std::string messageId;  // without the angle brackets
  std::string toName;     // may be empty
  std::string toAddress;
  std::optional<std::string> subject;  // absent or empty: no Subject header
};

// The whole message: the header block, then LetterContent's text.
std::string LetterText(const LetterHeader& header, const std::string& content);

// The author of every filed message: the gateway itself.
inline constexpr char kGatewayFrom[] = "\"Larkpost CMC gateway\" <gateway@localhost>";

}  // namespace cmcstore
