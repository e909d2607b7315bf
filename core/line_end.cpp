/*
 * Cuts line ends from text in place or as a view, and splits a line into its non-empty pieces.
 */
#include "core/line_end.h"

void TrimLineEnd(std::string& text) {
  // Each test looks at the text as the previous one left it.
  if (text.size() >= 2 && text[text.size() - 2] == '\n') text.resize(text.size() - 2);
  if (text.size() >= 2 && text[text.size() - 2] == '\r') text.resize(text.size() - 2);
  // What the pair tests left: "QUIT\r\n\r\n" lost its last CR LF above and loses the other one
  // here.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
}

void StripLineEnd(std::string& text) {
  if (text.size() >= 2 && text[text.size() - 2] == '\n') text.resize(text.size() - 2);
  if (text.size() >= 2 && text[text.size() - 2] == '\r') text.resize(text.size() - 2);
}

// Pieces between the delimiters; runs of delimiters give no empty pieces.
std::vector<std::string> SplitTokens(const std::string& line, const char* delimiters) {
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t start = line.find_first_not_of(delimiters, pos);
    // Only delimiters are left, so a blank line gives an empty list.
    if (start == std::string::npos) break;
    std::size_t end = line.find_first_of(delimiters, start);
    if (end == std::string::npos) end = line.size();
    tokens.push_back(line.substr(start, end - start));
    pos = end;
  }
  return tokens;
}

// The result points into the caller's text, which must outlive it; at most one LF and one CR go.
std::string_view WithoutLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}
