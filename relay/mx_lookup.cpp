/*
 * Parses MX records out of a raw DNS message and splits a host and port text. The parser walks
 * header, questions and answers with one offset, which the bounds-checked reader advances; the
 * first failed read ends the parse. On false, `out` may still hold the records read before the
 * failure, unsorted.
 */
#include "relay/mx_lookup.h"

#include <algorithm>
#include <charconv>

#include "platform/ascii.h"

namespace {

constexpr std::uint16_t kTypeMx = 15;
constexpr std::uint16_t kClassIn = 1;

class Reader {
 public:
  Reader(const unsigned char* m, std::size_t n) : m_(m), n_(n) {}

  bool U16(std::size_t& at, std::uint16_t& v) const {
    if (at + 2 > n_) return false;
    // High byte first: 0x01 0x02 gives 258.
    v = static_cast<std::uint16_t>((m_[at] << 8) | m_[at + 1]);
    at += 2;
    return true;
  }

  // A domain name at `at` (RFC 1035 section 4.1.4); `at` moves past its
  // bytes in place, not past the bytes a pointer leads to.
  bool Name(std::size_t& at, std::string* out) const {
    std::size_t pos = at;
    bool jumped = false;
    int jumps = 0;
    std::size_t total = 0;
    std::string name;
    for (;;) {
      if (pos >= n_) return false;
      const unsigned len = m_[pos];
      if ((len & 0xC0) == 0xC0) {
        if (pos + 2 > n_ || ++jumps > 64) return false;  // a pointer loop
        // The low 14 bits are an offset from the start of the message: C0 0C leads to byte 12.
        const std::size_t target = ((len & 0x3F) << 8) | m_[pos + 1];
        // Only the first pointer sets `at`, since the name's bytes in place end there.
        if (!jumped) at = pos + 2;
        jumped = true;
        pos = target;
        continue;
      }
      if ((len & 0xC0) != 0) return false;  // reserved label types
      if (len == 0) {
        if (!jumped) at = pos + 1;
        break;
      }
      // Counts each label with its length byte: "example.com" comes to 8 + 4 = 12.
      if (pos + 1 + len > n_ || (total += len + 1) > 255) return false;
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(m_ + pos + 1), len);
      pos += 1 + len;
    }
    if (out) *out = platform::ToLowerAscii(std::move(name));
    return true;
  }

  std::size_t Size() const { return n_; }

 private:
  const unsigned char* m_;
  std::size_t n_;
};

}  // namespace

bool ParseMxAnswer(const unsigned char* message, std::size_t length, std::vector<MxRecord>& out) {
  out.clear();
  const Reader r(message, length);
  // The question count is at byte 4 and the answer count at byte 6; the header ends at 12.
  std::size_t at = 4;
  std::uint16_t questions = 0, answers = 0;
  if (!r.U16(at, questions) || !r.U16(at, answers)) return false;
  at = 12;
  if (at > length) return false;
  for (unsigned i = 0; i < questions; ++i) {
    std::uint16_t skip = 0;
    if (!r.Name(at, nullptr) || !r.U16(at, skip) || !r.U16(at, skip)) return false;
  }
  for (unsigned i = 0; i < answers; ++i) {
    std::uint16_t type = 0, cls = 0, ttlHigh = 0, ttlLow = 0, rdLength = 0;
    if (!r.Name(at, nullptr) || !r.U16(at, type) || !r.U16(at, cls) || !r.U16(at, ttlHigh) || !r.U16(at, ttlLow) ||
        !r.U16(at, rdLength) || at + rdLength > length) {
      return false;
    }
    const std::size_t end = at + rdLength;
    if (type == kTypeMx && cls == kClassIn) {
      MxRecord mx;
      // A pointer may lead outside the record, but the name's bytes in place must end within it.
      if (!r.U16(at, mx.preference) || !r.Name(at, &mx.exchange) || at > end) return false;
      out.push_back(std::move(mx));
    }
    // Steps over other record types and any bytes left after the exchange name.
    at = end;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const MxRecord& a, const MxRecord& b) { return a.preference < b.preference; });
  return true;
}

bool SplitHostPort(const std::string& text, std::string& host, unsigned& port) {
  host = text;
  port = 25;
  std::size_t colon = std::string::npos;
  if (!text.empty() && text.front() == '[') {
    // "[address]" or "[address]:port": the colons inside are the address's.
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(0, close + 1);
    if (close + 1 == text.size()) return true;
    if (text[close + 1] != ':') return false;
    colon = close + 1;
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    colon = text.find(':');
    host = text.substr(0, colon);
  }  // more than one colon and no brackets: a bare IPv6 address, no port
  if (colon != std::string::npos) {
    const char* first = text.data() + colon + 1;
    const char* last = text.data() + text.size();
    auto [end, error] = std::from_chars(first, last, port);  // digits only: no sign, no blanks
    // An empty port, as in "host:", fails in from_chars; the length limit also refuses "000025",
    // and five digits can still exceed 65535.
    if (error != std::errc() || end != last || last - first > 5 || port == 0 || port > 65535) return false;
  }
  // Refuses ":25", whose port is valid but whose host is empty.
  return !host.empty();
}
