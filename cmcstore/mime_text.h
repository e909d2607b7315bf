// Header and body encodings of the messages the provider files: base64 in
// lines, RFC 2047 encoded words, RFC 2231 file names.
// Plain text work on bytes; nothing here touches a file.
#pragma once

#include <string>
#include <string_view>

namespace cmcstore {

// Base64 (RFC 2045 section 6.8) in lines of 76 characters, each ending LF.
std::string Base64Lines(std::string_view bytes);

bool IsValidUtf8(std::string_view text);

// Printable ASCII, blank and tab only: may stand in a header as it is.
bool IsPlainHeaderText(std::string_view text);

// The text as RFC 2047 "B" encoded words of at most 75 characters, folded
// onto continuation lines ("\n "). Charset utf-8 when the bytes are valid
// UTF-8 (never split inside a character), else unknown-8bit (RFC 1428).
std::string EncodeWords(std::string_view text);

// An unstructured header value: as it is when plain and short, else
// encoded words.
std::string HeaderText(std::string_view text);

// A display name (RFC 5322 phrase): a quoted string when plain, else
// encoded words.
std::string DisplayName(std::string_view name);

// An attachment title reduced to a plain file name: its last path part,
// without control bytes, quotes, backslashes or leading dots and blanks, at
// most 200 bytes, bytes that are not UTF-8 replaced by '_'; fallback when
// nothing is left.
std::string PlainFileName(std::string_view title, std::string_view fallback);

// The Content-Disposition parameter for a plain file name: filename="..."
// for ASCII, else filename*=utf-8''... (RFC 2231 section 4).
std::string FileNameParameter(std::string_view plainName);

}  // namespace cmcstore
