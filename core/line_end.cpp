#include "core/line_end.h"

void TrimLineEnd(std::string& text) {
  // Each test looks at the text as the previous one left it.
  if (text.size() >= 2 && text[text.size() - 2] == '\n') text.resize(text.size() - 2);
  if (text.size() >= 2 && text[text.size() - 2] == '\r') text.resize(text.size() - 2);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
}

void StripLineEnd(std::string& text) {
  if (text.size() >= 2 && text[text.size() - 2] == '\n') text.resize(text.size() - 2);
  if (text.size() >= 2 && text[text.size() - 2] == '\r') text.resize(text.size() - 2);
}
