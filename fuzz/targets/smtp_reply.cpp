// The relay's reader of SMTP replies: the replies it finds do not depend on
// how the bytes were split, and a complete reply has a code of 100 to 599.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness/session_harness.h"
#include "relay/smtp_reply.h"

namespace {

struct Seen {
  SmtpReplyReader::Status status;
  int code;
  std::string first;
  bool operator==(const Seen&) const = default;
};

// Every reply found in the pieces, up to the first that ends the reading.
std::vector<Seen> ReadAll(const std::vector<std::string>& pieces) {
  std::vector<Seen> seen;
  SmtpReplyReader reader;
  for (const std::string& piece : pieces) {
    SmtpReplyReader::Status status = reader.Feed(piece);
    while (status == SmtpReplyReader::Status::Complete) {
      if (reader.Code() < 100 || reader.Code() > 599) {
        std::fprintf(stderr, "SmtpReplyReader: complete reply with code %d\n", reader.Code());
        std::abort();
      }
      seen.push_back({status, reader.Code(), reader.FirstLine()});
      status = reader.Next();
    }
    if (status != SmtpReplyReader::Status::Partial) {
      seen.push_back({status, 0, ""});
      break;
    }
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> pieces = fuzzing::SplitPieces({reinterpret_cast<const char*>(data), size});
  std::string joined;
  for (const std::string& p : pieces) joined += p;
  if (ReadAll(pieces) != ReadAll({joined})) {
    std::fprintf(stderr, "SmtpReplyReader: the split changes the replies read\n");
    std::abort();
  }
  return 0;
}
