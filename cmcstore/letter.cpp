// Building the filed message's text.
#include "cmcstore/letter.h"

#include "cmcstore/mime_text.h"

namespace cmcstore {
namespace {

// CR LF and a lone CR become LF (the Maildir convention); a final line
// end is added when missing.
std::string LfLines(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

// The text note's bytes pass through undecoded (they may be in any
// charset the sender used): declared utf-8 when they are UTF-8, else
// unknown-8bit; 7bit/8bit while every line is within RFC 5322's 998
// bytes and holds no NUL, base64 otherwise.
std::string TextPart(const std::string& note) {
  const std::string text = LfLines(note);
  bool ascii = true;
  bool fits = text.find('\0') == std::string::npos;
  std::size_t line = 0;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    line = c == '\n' ? 0 : line + 1;
    if (line > 998) fits = false;
  }
  std::string head = "Content-Type: text/plain; charset=";
  head += IsValidUtf8(text) ? "utf-8" : "unknown-8bit";
  head += "\n";
  if (!fits) return head + "Content-Transfer-Encoding: base64\n\n" + Base64Lines(text);
  return head + "Content-Transfer-Encoding: " + (ascii ? "7bit" : "8bit") + "\n\n" + text;
}

}  // namespace

std::string LetterContent(const Letter& letter, const std::string& uniqueToken) {
  std::string text = TextPart(letter.textNote);
  if (letter.attachments.empty()) return text;

  // "=_" never occurs in base64; the text part is checked.
  std::string boundary = "=_cmcstore_" + uniqueToken;
  while (text.find("--" + boundary) != std::string::npos) boundary += "_";

  // The line end before a delimiter belongs to the delimiter (RFC 2046
  // section 5.1.1): each part's own last line end is kept by adding one.
  std::string out = "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\n\n";
  out += "--" + boundary + "\n" + text;
  for (const LetterAttachment& a : letter.attachments) {
    out += "\n--" + boundary + "\n";
    out += "Content-Type: application/octet-stream\n";
    out += "Content-Transfer-Encoding: base64\n";
    out += "Content-Disposition: attachment; " + FileNameParameter(a.fileName) + "\n\n";
    out += Base64Lines(a.bytes);
  }
  out += "\n--" + boundary + "--\n";
  return out;
}

std::string LetterText(const LetterHeader& header, const std::string& content) {
  std::string out = "Date: " + header.date + "\n";
  out += std::string("From: ") + kGatewayFrom + "\n";
  out += "To: ";
  if (!header.toName.empty()) out += DisplayName(header.toName) + " ";
  out += "<" + header.toAddress + ">\n";
  if (header.subject && !header.subject->empty()) out += "Subject: " + HeaderText(*header.subject) + "\n";
  out += "Message-ID: <" + header.messageId + ">\n";
  out += "MIME-Version: 1.0\n";
  return out + content;
}

}  // namespace cmcstore
