// The plain text of an HTML part, for a view that never renders HTML: tags
// dropped, character references decoded, block elements as line breaks, the
// contents of script, style and head left out. Fed in pieces of UTF-8.
#pragma once

#include <string>
#include <string_view>

class HtmlToText {
 public:
  // Appends the text of `html` that is complete so far to `out`.
  void Feed(std::string_view html, std::string& out);
  // Appends what an unfinished reference leaves.
  void Finish(std::string& out);

 private:
  void EndTag(std::string& out);
  void EndReference(std::string& out, bool terminated);
  void Text(char c, std::string& out);

  enum class State { Text, Tag, Reference } state_ = State::Text;
  std::string tag_;        // the tag's text so far, bounded
  std::string reference_;  // a character reference's text after '&', bounded
  std::string skipUntil_;  // the closing tag ending a left-out element
  bool space_ = false;     // white space seen and not yet written
  bool lineStart_ = true;
};
