// Base64 decoding.
#include "core/base64_stream.h"

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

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

void Base64Stream::Finish(std::string& out) {
  if (count_ >= 2) {
    unsigned group = (values_[0] << 18) | (values_[1] << 12) | (count_ == 3 ? values_[2] << 6 : 0);
    out.push_back(static_cast<char>((group >> 16) & 0xFF));
    if (count_ == 3) out.push_back(static_cast<char>((group >> 8) & 0xFF));
  }
  count_ = 0;
}
