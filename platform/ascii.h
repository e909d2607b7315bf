// ASCII letter case and leading numbers: the one place where names, commands
// and counts are folded or read. Bytes above 127 are never changed, whatever
// the process locale, so stored names and protocol words compare the same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

constexpr char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ToLowerAscii(std::string text);
std::string ToUpperAscii(std::string text);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// True when text begins with prefix, ignoring ASCII case.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);

// The number at the start of a text as the C library's atoi reads it:
// leading white space, an optional sign, then decimal digits. Values beyond
// +-2147483647 are clamped to it. False when no digit follows.
bool LeadingNumber(std::string_view text, std::int32_t& out);

// True when text holds a control byte (0x00-0x1F or DEL): no address or
// command argument may carry one onto the wire.
bool HasControlByte(std::string_view text);

}  // namespace platform
