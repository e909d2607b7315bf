// Encodings for the provider's message headers and parts.
#include "cmcstore/mime_text.h"

#include <algorithm>
#include <cstdio>

namespace cmcstore {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Turns each three bytes into four characters of six bits, filling a short last group with '='.
// The two bytes "Ma" give v = 0x4D6100, whose six-bit parts 19, 22 and 4 pick T, W and E, so the
// result is "TWE=".
std::string Base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    // Without the cast, a byte from 0x80 up would be negative where char is signed, and its sign
    // bits would overwrite the byte already placed above it.
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the UTF-8 sequence starting at text[i], 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t SequenceLength(std::string_view text, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  std::size_t n;
  unsigned min;
  unsigned value;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2, min = 0x80, value = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, min = 0x800, value = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, value = c & 0x07;
  } else {
    return 0;
  }
  // Callers pass an i below text.size(), so the subtraction cannot wrap. A sequence cut off by the
  // end of the text counts as invalid.
  if (text.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(text[i + k]);
    if (!IsContinuation(d)) return 0;
    value = (value << 6) | (d & 0x3F);
  }
  // min catches the overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
  // ED A0 80 decodes to 0xD800, the first surrogate.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return n;
}

bool IsPlainAscii(std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

std::string Base64Lines(std::string_view bytes) {
  const std::string flat = Base64(bytes);
  std::string out;
  out.reserve(flat.size() + flat.size() / 76 + 1);
  // 76 is a multiple of 4, so a full line carries 57 input bytes and no group of four is split.
  // Empty input gives an empty string with no line end.
  for (std::size_t i = 0; i < flat.size(); i += 76) {
    out.append(flat, i, 76);
    out += '\n';
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool IsPlainHeaderText(std::string_view text) {
  for (char c : text) {
    if ((c < 0x20 && c != '\t') || c > 0x7E) return false;
  }
  return true;
}

std::string EncodeWords(std::string_view text) {
  const bool utf8 = IsValidUtf8(text);
  // The charset name decides the room left: with utf-8 the opening takes 10 characters, so a word
  // holds (75 - 10 - 2) / 4 * 3 = 45 bytes; with unknown-8bit it takes 17 and a word holds 42.
  const std::string open = utf8 ? "=?utf-8?B?" : "=?unknown-8bit?B?";
  // 75 characters per word (RFC 2047 section 2): what the charset and the
  // delimiters leave, in whole groups of 3 bytes.
  const std::size_t chunk = (75 - open.size() - 2) / 4 * 3;
  std::string out;
  std::size_t i = 0;
  // The body runs once even for empty text, which gives one empty encoded word instead of an empty
  // string.
  do {
    std::size_t end = std::min(text.size(), i + chunk);
    // A word holds whole characters (RFC 2047 section 5, rule 3).
    while (utf8 && end < text.size() && end > i && IsContinuation(static_cast<unsigned char>(text[end]))) --end;
    if (!out.empty()) out += "\n ";
    out += open + Base64(text.substr(i, end - i)) + "?=";
    i = end;
  } while (i < text.size());
  return out;
}

std::string HeaderText(std::string_view text) {
  // "=?" could be read back as the start of an encoded word.
  if (IsPlainHeaderText(text) && text.size() <= 900 && text.find("=?") == std::string_view::npos) {
    return std::string(text);
  }
  return EncodeWords(text);
}

std::string DisplayName(std::string_view name) {
  // Stricter than HeaderText: a tab, too, sends the name to encoded words.
  if (!IsPlainAscii(name) || name.find("=?") != std::string_view::npos || name.size() > 900) {
    return EncodeWords(name);
  }
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string PlainFileName(std::string_view title, std::string_view fallback) {
  // Both separators count, so "C:\docs\a.txt" and "docs/a.txt" each leave "a.txt". A title ending
  // in a separator leaves nothing and gets the fallback.
  std::size_t slash = title.find_last_of("/\\");
  if (slash != std::string_view::npos) title.remove_prefix(slash + 1);
  std::string kept;
  for (std::size_t i = 0; i < title.size();) {
    unsigned char c = static_cast<unsigned char>(title[i]);
    if (c >= 0x80) {
      std::size_t n = SequenceLength(title, i);
      if (n == 0) {
        // Only one byte is passed over, so decoding starts again at the next one and a valid
        // character after a bad byte is kept.
        kept += '_';
        ++i;
      } else {
        kept.append(title.substr(i, n));
        i += n;
      }
      continue;
    }
    if (c >= 0x20 && c != 0x7F && c != '"') kept += static_cast<char>(c);
    ++i;
  }
  // Done after the filter, because a dropped byte may have stood before a dot: a control byte
  // followed by ".x" is ".x" by now and becomes "x".
  std::size_t start = kept.find_first_not_of(". \t");
  kept = start == std::string::npos ? std::string() : kept.substr(start);
  if (kept.size() > 200) {
    // The loop above left valid UTF-8 in kept, so the cut moves back at most three bytes to reach
    // the start of a character.
    std::size_t end = 200;
    while (end > 0 && IsContinuation(static_cast<unsigned char>(kept[end]))) --end;
    kept.resize(end);
  }
  while (!kept.empty() && (kept.back() == ' ' || kept.back() == '\t')) kept.pop_back();
  return kept.empty() ? std::string(fallback) : kept;
}

std::string FileNameParameter(std::string_view plainName) {
  // The name goes between the quotes unescaped, so it must hold no quote or backslash;
  // PlainFileName removes both from a title.
  if (IsPlainAscii(plainName)) return "filename=\"" + std::string(plainName) + "\"";
  // RFC 2231 section 7: attribute-char, everything else as %XX.
  std::string out = "filename*=utf-8''";
  for (char ch : plainName) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      // c is unsigned, so '%', two digits and the closing NUL fill the four bytes exactly: the
      // bytes C3 A9 become %C3%A9.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace cmcstore
