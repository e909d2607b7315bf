/*
 * Rebuilds received text line by line, split at LF, cutting a line that begins with PASS or AUTH
 * in either case to that word alone and passing others through unchanged.
 */
#include "core/command_log.h"

#include "platform/ascii.h"

namespace {
// The word alone, or followed by a blank or the line end.
bool StartsWithWord(const std::string& line, std::string_view word) {
  if (!platform::StartsWithIgnoreCase(line, word)) return false;
  std::size_t i = word.size();
  // Without this test a longer word such as PASSWORD would be cut as well.
  return i == line.size() || line[i] == ' ' || line[i] == '\r' || line[i] == '\n';
}
}  // namespace

std::string CommandForLog(const std::string& received) {
  std::string out;
  for (std::size_t start = 0; start < received.size();) {
    std::size_t end = received.find('\n', start);
    std::size_t next = end == std::string::npos ? received.size() : end + 1;
    std::string line = received.substr(start, next - start);
    for (std::string_view word : {"PASS", "AUTH"}) {
      if (StartsWithWord(line, word)) {
        line = std::string(word);
        if (end != std::string::npos) line += "\r\n";
        break;
      }
    }
    out += line;
    start = next;
  }
  return out;
}
