// The WebMail credentials decoder: whatever the text, decoding it in pieces
// gives what decoding it at once gives, never more than 250 bytes, and the
// encoding of up to 250 bytes decodes back to them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness/session_harness.h"
#include "mailbox/webmail_request.h"

namespace {

// RFC 4648 section 4, with padding.
std::string Encode(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "Base64Decoder: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);

  std::string joined;
  Base64Decoder pieces;
  for (const std::string& piece : fuzzing::SplitPieces(input)) {
    pieces.Feed(piece);
    joined += piece;
  }
  Base64Decoder whole;
  whole.Feed(joined);
  std::string decoded = whole.Finish();
  Check(pieces.Finish() == decoded, "pieces decode differently from the whole text");
  Check(decoded.size() <= 250, "more than 250 bytes kept");

  std::string bytes = input.substr(0, 250);
  Base64Decoder round;
  round.Feed(Encode(bytes));
  Check(round.Finish() == bytes, "an encoding does not decode back");
  return 0;
}
