#include "core/command_log.h"

#include <cctype>

namespace {
bool StartsWithWord(const std::string& line, const char* word) {
  std::size_t i = 0;
  for (; word[i] != '\0'; ++i) {
    if (i >= line.size() || std::toupper(static_cast<unsigned char>(line[i])) != word[i]) return false;
  }
  return i == line.size() || line[i] == ' ' || line[i] == '\r' || line[i] == '\n';
}
}  // namespace

std::string CommandForLog(const std::string& received) {
  std::string out;
  for (std::size_t start = 0; start < received.size();) {
    std::size_t end = received.find('\n', start);
    std::size_t next = end == std::string::npos ? received.size() : end + 1;
    std::string line = received.substr(start, next - start);
    for (const char* word : {"PASS", "AUTH"}) {
      if (StartsWithWord(line, word)) {
        line = word;
        if (end != std::string::npos) line += "\r\n";
        break;
      }
    }
    out += line;
    start = next;
  }
  return out;
}
