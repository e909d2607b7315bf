// Base64 encoding against RFC 4648 section 10's vectors, and bytes that
// are not text, decoded again by the stream decoder.
#include <gtest/gtest.h>

#include "core/base64_stream.h"

namespace {

TEST(Base64Encode, StandardVectorsAndPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, encoded] : cases) EXPECT_EQ(Base64Encode(bytes), encoded) << bytes;
}

TEST(Base64Encode, AnyByteRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (std::size_t size : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
    const std::string part = bytes.substr(0, size);
    Base64Stream decoder;
    std::string decoded;
    decoder.Feed(Base64Encode(part), decoded);
    decoder.Finish(decoded);
    EXPECT_EQ(decoded, part) << size;
  }
}

}  // namespace
