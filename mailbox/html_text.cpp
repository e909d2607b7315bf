/*
 * Turns HTML into plain text one character at a time, moving between three states: text, inside a
 * tag, inside a character reference. Feed routes the characters; a finished tag goes to EndTag,
 * which breaks lines or switches skipping on and off, and a finished reference goes to
 * EndReference, which decodes it. Characters to show pass through Text, which folds white space
 * and drops skipped content. The state is kept in members, so a tag or reference may be split
 * between two Feed calls, and Finish must follow the last one.
 */
#include "mailbox/html_text.h"

#include <iterator>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/ascii.h"

namespace {

constexpr std::size_t kTagCap = 64;  // enough for any tag name that matters
// Room for the longest names in the tables and for "#x10FFFF"; it also bounds what a stray '&' can
// hold back.
constexpr std::size_t kReferenceCap = 10;

const char* const kBlockTags[] = {"p",  "div", "br",    "tr", "li",  "h1",         "h2",    "h3", "h4", "h5",     "h6",
                                  "ul", "ol",  "table", "hr", "pre", "blockquote", "title", "dt", "dd", "section"};

struct NamedReference {
  const char* name;
  const char* text;
};
// Names outside Latin-1 (those are in the table below) and the markup ones.
const NamedReference kNamed[] = {{"amp", "&"},
                                 {"lt", "<"},
                                 {"gt", ">"},
                                 {"quot", "\""},
                                 {"apos", "'"},
                                 {"hellip", "\xE2\x80\xA6"},
                                 {"mdash", "\xE2\x80\x94"},
                                 {"ndash", "\xE2\x80\x93"},
                                 {"euro", "\xE2\x82\xAC"}};

// The position is the code: entry i stands for U+00A0 + i, so "eacute" at 73 gives U+00E9. An
// entry added or moved shifts all that follow.
const char* const kLatin1Names[] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
    "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",
    "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave",
    "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",
    "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
    "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute",
    "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};

void AppendUtf8(unsigned long cp, std::string& out) {
  // Zero, surrogates and values past U+10FFFF become the replacement character, so the output
  // stays valid UTF-8.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Three bytes: U+20AC gives E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The tag's name in lower case, without '/' and attributes.
std::string TagName(const std::string& tag, bool& closing) {
  std::size_t start = 0;
  closing = !tag.empty() && tag[0] == '/';
  if (closing) start = 1;
  // The name ends at the first byte that is no letter or digit: "br/" gives "br", and a comment's
  // "!--" gives an empty name, which matches no element.
  std::size_t end = start;
  while (end < tag.size() && std::isalnum(static_cast<unsigned char>(tag[end])) != 0) ++end;
  return platform::ToLowerAscii(tag.substr(start, end - start));
}

}  // namespace

void HtmlToText::Text(char c, std::string& out) {
  if (!skipUntil_.empty()) return;
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
    space_ = true;  // HTML folds white space; lines come from block elements
    return;
  }
  // A run of white space becomes one space, written only once a visible character follows, and
  // none at the start of a line.
  if (space_ && !lineStart_) out.push_back(' ');
  space_ = false;
  lineStart_ = false;
  out.push_back(c);
}

void HtmlToText::EndTag(std::string& out) {
  bool closing = false;
  std::string name = TagName(tag_, closing);
  tag_.clear();
  if (!skipUntil_.empty()) {
    // Only the matching end tag stops the skipping, so a </style> inside head does not end it
    // early.
    if (closing && name == skipUntil_) skipUntil_.clear();
    return;
  }
  if (!closing && (name == "script" || name == "style" || name == "head")) {
    skipUntil_ = name;
    return;
  }
  // Opening and closing tags both break the line: "<p>a</p>" gives "\na\n".
  for (const char* block : kBlockTags) {
    if (name == block) {
      out.push_back('\n');
      space_ = false;
      lineStart_ = true;
      return;
    }
  }
}

void HtmlToText::EndReference(std::string& out, bool terminated) {
  std::string text;
  const std::string& ref = reference_;
  if (ref.size() > 1 && ref[0] == '#') {
    bool hex = ref[1] == 'x' || ref[1] == 'X';
    const char* digits = ref.c_str() + (hex ? 2 : 1);
    char* end = nullptr;
    unsigned long cp = std::strtoul(digits, &end, hex ? 16 : 10);
    // The digits must fill the whole reference: "#65" gives 'A', while "#" followed by "x" alone
    // or "#6z" stays as written.
    if (end != digits && *end == '\0') AppendUtf8(cp, text);
  } else {
    for (const NamedReference& named : kNamed) {
      if (ref == named.name) text = named.text;
    }
    if (text.empty()) {
      // HTML 4's Latin-1 names, U+00A0 to U+00FF in order: the ones mail
      // written in western languages uses most.
      for (std::size_t i = 0; i < std::size(kLatin1Names); ++i) {
        if (ref == kLatin1Names[i]) AppendUtf8(0xA0 + i, text);
      }
    }
  }
  if (text.empty()) text = "&" + ref + (terminated ? ";" : "");  // not a reference we know: as written
  reference_.clear();
  state_ = State::Text;
  // Decoded characters go to Text and not back through Feed, so "&lt;b&gt;" shows as "<b>" and
  // never opens a tag.
  for (char c : text) Text(c, out);
}

void HtmlToText::Feed(std::string_view html, std::string& out) {
  for (char c : html) {
    switch (state_) {
      case State::Text:
        if (c == '<') {
          state_ = State::Tag;
        } else if (c == '&' && skipUntil_.empty()) {
          state_ = State::Reference;
        } else {
          Text(c, out);
        }
        break;
      case State::Tag:
        if (c == '>') {
          state_ = State::Text;
          EndTag(out);
        } else if (tag_.size() < kTagCap) {
          // Characters beyond the cap are dropped, but the tag still runs on to its '>'.
          tag_.push_back(c);
        }
        break;
      case State::Reference:
        if (c == ';') {
          EndReference(out, true);
        } else if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '#') {
          reference_.push_back(c);
          if (reference_.size() > kReferenceCap) EndReference(out, false);
        } else {
          // The character that ended the reference is not part of it and must still be handled: in
          // "&amp<b>" the '<' opens a tag.
          EndReference(out, false);
          if (c == '<') {
            state_ = State::Tag;
          } else {
            Text(c, out);
          }
        }
        break;
    }
  }
}

void HtmlToText::Finish(std::string& out) {
  // Input ending in "AT&T" still holds "T" as a reference here; it goes out as "&T".
  if (state_ == State::Reference) EndReference(out, false);
  state_ = State::Text;
}
