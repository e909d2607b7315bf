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
#include "base64_encode.h"

namespace {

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
  round.Feed(testing_support::Base64(bytes));
  Check(round.Finish() == bytes, "an encoding does not decode back");
  return 0;
}
