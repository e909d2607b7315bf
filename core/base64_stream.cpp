// Base64 decoding and encoding.
#include "core/base64_stream.h"

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// An unfinished group waits in values_ and count_ for the next call, so a body may be cut
// anywhere: "TW", then "Fu", still gives "Man".
void Base64Stream::Feed(std::string_view text, std::string& out) {
  for (char c : text) {
    int v = Base64Value(c);
    if (v < 0) continue;
    values_[count_++] = static_cast<unsigned>(v);
    if (count_ < 4) continue;
    unsigned group = (values_[0] << 18) | (values_[1] << 12) | (values_[2] << 6) | values_[3];
    out.push_back(static_cast<char>((group >> 16) & 0xFF));
    out.push_back(static_cast<char>((group >> 8) & 0xFF));
    out.push_back(static_cast<char>(group & 0xFF));
    count_ = 0;
  }
}

// Call it once after the last Feed, or the bytes of a short final group are lost; clearing the
// count leaves the object ready for another body.
void Base64Stream::Finish(std::string& out) {
  if (count_ >= 2) {
    // values_[2] may be left over from an earlier group, so it counts only when this group filled
    // it.
    unsigned group = (values_[0] << 18) | (values_[1] << 12) | (count_ == 3 ? values_[2] << 6 : 0);
    out.push_back(static_cast<char>((group >> 16) & 0xFF));
    if (count_ == 3) out.push_back(static_cast<char>((group >> 8) & 0xFF));
  }
  count_ = 0;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
    if (left > 1) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

// On false, out may still hold bytes of the groups before the bad one.
bool DecodeBase64(std::string_view text, std::string& out) {
  out.clear();
  if (text == "=") return true;
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  for (std::size_t group = 0; group < text.size(); group += 4) {
    bool last = group + 4 == text.size();
    std::size_t data = last ? 4 - padding : 4;
    unsigned bits = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      // Only the padding counted above is read as zero; a '=' anywhere else, as in "A===", has the
      // value -1 and fails.
      int value = i < data ? Base64Value(text[group + i]) : 0;
      if (value < 0) return false;
      bits = (bits << 6) | static_cast<unsigned>(value);
    }
    // Data characters less one is the byte count: "TQ==" has two and gives the single byte "M".
    for (std::size_t i = 0; i + 1 < data; ++i) out.push_back(static_cast<char>((bits >> (16 - 8 * i)) & 0xFF));
  }
  return true;
}
