#include "platform/ascii.h"

#include <charconv>
#include <limits>

namespace platform {

std::string ToLowerAscii(std::string text) {
  for (char& c : text) c = LowerAscii(c);
  return text;
}

std::string ToUpperAscii(std::string text) {
  for (char& c : text) c = UpperAscii(c);
  return text;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithIgnoreCase(a, b);
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (LowerAscii(text[i]) != LowerAscii(prefix[i])) return false;
  }
  return true;
}

bool LeadingNumber(std::string_view text, std::int32_t& out) {
  std::size_t i = 0;
  // isspace in the C locale: blank, \t, \n, \v, \f, \r.
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  if (first == last || *first < '0' || *first > '9') return false;
  // Out-of-range values are clamped to the same magnitude either way, so the
  // result can always be negated (a count's absolute value is taken).
  constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::uint64_t magnitude = 0;
  auto result = std::from_chars(first, last, magnitude);
  if (result.ec == std::errc::result_out_of_range || magnitude > kMax) magnitude = kMax;
  out = static_cast<std::int32_t>(magnitude);
  if (negative) out = -out;
  return true;
}

bool HasControlByte(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace platform
