// Tests that compare stored or relayed bytes: the Received field that
// reception writes first, taken out so that the rest compares as before.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// Reception writes its Received field before every message it stores, and
// the relay sends it on. A test that compares a message's bytes checks the
// field begins the message (or the data of a conversation) and compares
// the rest; the field's own form has its own tests.
// Where the field begins and ends in `text`, or {npos, npos}.
inline std::pair<std::size_t, std::size_t> ReceivedFieldSpan(const std::string& text) {
  std::size_t at = text.starts_with("Received: from ") ? 0 : text.find("\nReceived: from ");
  if (at == std::string::npos) return {at, at};
  if (at != 0) ++at;
  std::size_t end = at;
  do {
    end = text.find('\n', end);
    end = end == std::string::npos ? text.size() : end + 1;
  } while (end < text.size() && text[end] == '\t');
  return {at, end};
}
// The field itself, continuation lines and line ends included.
inline std::string ReceivedField(const std::string& text) {
  const auto [at, end] = ReceivedFieldSpan(text);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no Received field in " << text;
    return "";
  }
  return text.substr(at, end - at);
}
inline std::string WithoutReceived(const std::string& text) {
  const auto [at, end] = ReceivedFieldSpan(text);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no Received field in " << text;
    return text;
  }
  return text.substr(0, at) + text.substr(end);
}
// Conversations: those that reached the data carry the field.
inline std::vector<std::string> WithoutReceived(std::vector<std::string> texts) {
  bool seen = texts.empty();
  for (std::string& text : texts) {
    if (text.find("DATA\r\n") == std::string::npos) continue;
    text = WithoutReceived(text);
    seen = true;
  }
  if (!seen) ADD_FAILURE() << "no conversation reached the data";
  return texts;
}

}  // namespace testing_support
