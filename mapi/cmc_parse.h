// The text rules of the SMTP-to-CMC conversion, apart from any file work:
// the queue file's routing lines, the message's header block, a MIME part's
// headers, and the reduction of a message-given attachment name to a plain
// file name of the queue folder.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The rooms of the CMC recipient texts.
inline constexpr std::size_t kMapiUserRoom = 63;
inline constexpr std::size_t kMapiAddressRoom = 46;
// At most this many recipients and attachment files go into one message.
inline constexpr int kMaxCmcRecipients = 16;
inline constexpr int kMaxCmcAttachments = 16;

struct CmcRoute {
  std::string mapiUser, mapiAddress;
};

// "X-CMC_TO:user;address;": the user between the first colon and the next
// semicolon, the address between that semicolon and the next, each cut to
// its room. Nothing for a line that lacks either delimiter (a damaged line
// or the rest of an over-long one).
std::optional<CmcRoute> ParseRoutingLine(std::string_view line);

// The value that starts at `at`: leading blanks and one opening double quote
// skipped, then up to the first semicolon, double quote, CR or LF.
std::string HeaderValue(std::string_view text, std::size_t at);

// The value after the first occurrence of `key` in `text` (letter case as
// written), or nothing when the key does not occur.
std::optional<std::string> ValueAfter(std::string_view text, std::string_view key);

struct MessageHeaders {
  std::optional<std::string> sender, subject;
  bool multipart = false;
  std::string boundary;  // "--" and the parameter; set only when multipart
};

// The searches of the message's header block (lines joined with their line
// ends). A multipart/mixed type without a usable boundary parameter counts
// as not multipart: without a boundary no part can be told from the next.
MessageHeaders ParseHeaderBlock(std::string_view block);

struct PartHeaders {
  std::optional<std::string> contentType, charset, encoding, name, fileName, disposition, description;
  // Whether the part counts as an attachment (a description alone does not).
  bool Counts() const;
  bool IsBase64() const;
};

// The headers of one MIME part, joined; searched in lower case, so the
// values are lower case too.
PartHeaders ParsePartHeaders(std::string_view joined);

// True when the line begins with the boundary text, ignoring letter case.
bool IsBoundaryLine(std::string_view line, std::string_view boundary);

// An attachment name from the message reduced to a plain file name: the
// part after the last '/' or '\', leading dots dropped, control characters
// replaced, at most 100 bytes; a name ending ".in" (a queue file's form)
// gets ".out" appended. Empty after that: "mes<count>.out".
std::string PlainAttachmentName(std::string_view wanted, int count);

// The n-th other choice for a name already taken (n from 2): "a(2).pdf".
std::string NumberedName(const std::string& name, int n);
