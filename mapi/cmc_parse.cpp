// Text rules of the SMTP-to-CMC conversion.
#include "mapi/cmc_parse.h"

#include "platform/ascii.h"

// Turns queue-file and message text into the values a CMC message is built from, without touching
// a file or keeping state between calls. Header lookups run through ValueAfter, which finds a key
// and lets HeaderValue cut out what follows. ParseHeaderBlock supplies the boundary that
// IsBoundaryLine then compares lines with. Names taken from the message pass through
// PlainAttachmentName before NumberedName can vary them.
std::optional<CmcRoute> ParseRoutingLine(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::size_t first = line.find(';', colon + 1);
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = line.find(';', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  CmcRoute route;
  route.mapiUser = std::string(line.substr(colon + 1, first - colon - 1).substr(0, kMapiUserRoom));
  route.mapiAddress = std::string(line.substr(first + 1, second - first - 1).substr(0, kMapiAddressRoom));
  return route;
}

// After "From:", the text ' "Ann" <a@b>' gives Ann, since the closing quote ends the value. Blanks
// before the end are kept.
std::string HeaderValue(std::string_view text, std::size_t at) {
  std::size_t pos = at;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  if (pos < text.size() && text[pos] == '"') ++pos;
  std::size_t end = text.find_first_of(";\"\r\n", pos);
  if (end == std::string_view::npos) end = text.size();
  return std::string(text.substr(pos, end - pos));
}

std::optional<std::string> ValueAfter(std::string_view text, std::string_view key) {
  std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  return HeaderValue(text, at + key.size());
}

namespace {

// RFC 2046 section 5.1.1: the boundary parameter, here quoted or not, up to
// the closing quote or the line end.
std::string BoundaryParameter(std::string_view text, std::size_t at) {
  // Unlike HeaderValue, a semicolon does not end the value, so a quoted "a;b" stays whole.
  if (at < text.size() && text[at] == '"') ++at;
  std::size_t end = text.find_first_of("\"\r\n", at);
  if (end == std::string_view::npos) end = text.size();
  return std::string(text.substr(at, end - at));
}

}  // namespace

MessageHeaders ParseHeaderBlock(std::string_view block) {
  MessageHeaders headers;
  headers.sender = ValueAfter(block, "From:");
  // Searched with the line end before it: a Subject on the very first
  // line is not seen.
  headers.subject = ValueAfter(block, "\nSubject:");
  std::size_t type = block.find("\nContent-Type:");
  if (type == std::string_view::npos) return headers;
  // The rest still begins with the line end, which is why the compared text does too.
  std::string_view rest = block.substr(type);
  // Compared on the first 29 characters only, as the gateway always has.
  if (platform::StartsWithIgnoreCase(rest, std::string_view("\nContent-Type: multipart/mixed").substr(0, 29))) {
    std::size_t parameter = rest.find("boundary=");
    if (parameter == std::string_view::npos) return headers;
    std::string boundary = BoundaryParameter(rest, parameter + 9);
    if (boundary.empty()) return headers;
    headers.multipart = true;
    // With the dashes in front, the text matches the delimiter lines as they stand in the body,
    // the closing one included.
    headers.boundary = "--" + boundary;
  }
  return headers;
}

// Presence decides, not content: name="" gives an empty value that still counts.
bool PartHeaders::Counts() const { return contentType || charset || encoding || disposition || name || fileName; }

bool PartHeaders::IsBase64() const { return encoding && platform::StartsWithIgnoreCase(*encoding, "base64"); }

PartHeaders ParsePartHeaders(std::string_view joined) {
  std::string lower = platform::ToLowerAscii(std::string(joined));
  PartHeaders part;
  part.contentType = ValueAfter(lower, "content-type:");
  part.charset = ValueAfter(lower, "charset=");
  part.encoding = ValueAfter(lower, "content-transfer-encoding:");
  // The leading space keeps "filename=" from being taken for this key.
  part.name = ValueAfter(lower, " name=");
  part.fileName = ValueAfter(lower, "filename=");
  part.disposition = ValueAfter(lower, "content-disposition:");
  part.description = ValueAfter(lower, "content-description:");
  return part;
}

bool IsBoundaryLine(std::string_view line, std::string_view boundary) {
  // An empty boundary would be a prefix of every line, so it matches none.
  return !boundary.empty() && platform::StartsWithIgnoreCase(line, boundary);
}

// The folder part goes before the dots, so "../.profile" becomes "profile".
std::string PlainAttachmentName(std::string_view wanted, int count) {
  std::size_t slash = wanted.find_last_of("/\\");
  if (slash != std::string_view::npos) wanted.remove_prefix(slash + 1);
  // No hidden files, and neither "." nor "..".
  while (!wanted.empty() && wanted.front() == '.') wanted.remove_prefix(1);
  std::string name(wanted.substr(0, 100));
  for (char& c : name) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and would be
    // replaced too.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  }
  // Reception opens queue files by name ignoring case: an attachment must
  // never be taken for one.
  if (name.size() >= 3 && platform::EqualsIgnoreCase(std::string_view(name).substr(name.size() - 3), ".in")) {
    // Tested after the cut to 100 bytes, so an ending the cut itself produces is caught; the
    // result can reach 104 bytes.
    name += ".out";
  }
  if (name.empty()) name = "mes" + std::to_string(count) + ".out";
  return name;
}

std::string NumberedName(const std::string& name, int n) {
  std::size_t dot = name.rfind('.');
  // Only the last dot counts: "a.tar.gz" with 2 gives "a.tar(2).gz", and "README" gives
  // "README(2)".
  if (dot == std::string::npos || dot == 0) dot = name.size();
  return name.substr(0, dot) + "(" + std::to_string(n) + ")" + name.substr(dot);
}
