// Base64 (RFC 2045 section 6.8): the alphabet, a streaming decoder for
// attachment bodies whose bytes come out as soon as a group of four is
// complete, and an encoder and a strict decoder for short texts such as SMTP
// AUTH responses.
#pragma once

#include <string>
#include <string_view>

// The value of an alphabet character, or -1 for any other.
int Base64Value(char c);

class Base64Stream {
 public:
  // Appends the bytes of every complete group to `out`. Characters outside
  // the MIME alphabet (RFC 2045 section 6.8), '=' and line ends included,
  // are skipped.
  void Feed(std::string_view text, std::string& out);
  // A final group of 2 or 3 characters gives 1 or 2 bytes; a lone one none.
  void Finish(std::string& out);

 private:
  unsigned values_[4] = {0, 0, 0, 0};
  int count_ = 0;
};

// `bytes` in base64 with '=' padding and no line breaks (RFC 4648 section 4).
std::string Base64Encode(std::string_view bytes);

// Strict base64 (RFC 4648 section 4), for SMTP AUTH responses: false for
// anything but groups of four characters of the alphabet, padded with '='
// at the very end only. "=" is the empty response of RFC 4954 section 4.
bool DecodeBase64(std::string_view text, std::string& out);
