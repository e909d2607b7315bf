/*
 * Works on strings alone and keeps no state between calls, apart from Base64Decoder. The request
 * text is first split into fields. The path field then goes through ParseWebMailPath for user,
 * action and message number, and the credentials field through Base64Decoder and SplitCredentials.
 * The remaining functions compare Referer with Host, build the redirect to the TLS port, read
 * query values, compose the texts tokens are made over, and escape text for HTML and headers.
 */
#include "mailbox/webmail_request.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/base64_stream.h"
#include "platform/ascii.h"

namespace {

std::string Upper(std::string text) { return platform::ToUpperAscii(std::move(text)); }

// A run of blanks counts as one separator, so no word is empty and a blank line gives no words.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t start = line.find_first_not_of(" \t", pos);
    if (start == std::string::npos) break;
    std::size_t end = line.find_first_of(" \t", start);
    words.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    pos = end == std::string::npos ? line.size() : end;
  }
  return words;
}

}  // namespace

void Base64Decoder::Emit(unsigned char byte) {
  // Bytes past the 250th are dropped silently; decoding still runs to the end of the input.
  if (out_.size() < 250) out_.push_back(static_cast<char>(byte));
}

void Base64Decoder::Feed(const std::string& text) {
  for (char c : text) {
    int v = Base64Value(c);
    if (v < 0) continue;
    group_[count_++] = v;
    if (count_ == 4) {
      // "TWFu" has the values 19, 22, 5 and 46, which give 77, 97 and 110, "Man". The casts drop
      // the bits above the low eight: (22 << 4) | (5 >> 2) is 353, kept as 97.
      Emit(static_cast<unsigned char>((group_[0] << 2) | (group_[1] >> 4)));
      Emit(static_cast<unsigned char>((group_[1] << 4) | (group_[2] >> 2)));
      Emit(static_cast<unsigned char>((group_[2] << 6) | group_[3]));
      count_ = 0;
    }
  }
}

std::string Base64Decoder::Finish() {
  // A partial group of one or two values gives one byte, of three two,
  // the missing values taken as 0.
  if (count_ > 0) {
    // The slots may still hold values of the previous full group.
    for (int i = count_; i < 4; ++i) group_[i] = 0;
    Emit(static_cast<unsigned char>((group_[0] << 2) | (group_[1] >> 4)));
    if (count_ == 3) Emit(static_cast<unsigned char>((group_[1] << 4) | (group_[2] >> 2)));
  }
  // Only the group is reset; out_ stays, so a later Feed would append to the same result.
  count_ = 0;
  return out_;
}

WebMailRequest ParseWebMailRequest(const std::string& text) {
  WebMailRequest request;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    // CR LF leaves an empty piece between its two characters. Skipping it means that lines[0] is
    // the first line with text.
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> words = Words(lines[i]);
    if (i == 0) {
      if (words.size() > 0) request.method = words[0];
      if (words.size() > 1) {
        // RFC 3986 section 3.4: the query is no part of the path.
        std::size_t mark = words[1].find('?');
        request.path = words[1].substr(0, mark);
        if (mark != std::string::npos) request.query = words[1].substr(mark + 1);
      }
      if (words.size() > 2) request.version = words[2];
    }
    if (words.size() > 1 && platform::EqualsIgnoreCase(words[0], "Host:")) request.host = words[1];
    if (words.size() > 1 &&
        (platform::EqualsIgnoreCase(words[0], "Referer:") || platform::EqualsIgnoreCase(words[0], "Origin:"))) {
      request.referer = words[1];
    }
    if (!words.empty() && platform::EqualsIgnoreCase(words[0], "Authorization:")) {
      // "Basic" with nothing after it sets neither flag, just as if no credentials had been sent.
      if (words.size() > 1 && !platform::EqualsIgnoreCase(words[1], "Basic")) {
        request.otherScheme = true;
      } else if (words.size() > 2) {
        request.hasCredentials = true;
        request.credentials = words[2];
      }
    }
  }
  return request;
}

// "/bob/read-3.cgi" becomes "BOB/READ-3.CGI", then user "BOB", action Read and number "3".
WebMailPath ParseWebMailPath(const std::string& path) {
  WebMailPath parts;
  std::string text = path.empty() ? "" : path.substr(1);
  if (!text.empty() && text.back() == '/') text.pop_back();
  text = Upper(text);
  // Without the CGI ending the whole text is the user name and the action stays List.
  if (text.size() < 3 || text.compare(text.size() - 3, 3, "CGI") != 0) {
    parts.user = text;
    return parts;
  }
  std::string action;
  bool slash = false;
  // Later matches overwrite earlier ones, so the last '/' ends the user and the last '-' starts
  // the number. A '-' in the user name therefore does no harm when the action has its own.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '/') {
      slash = true;
      parts.user = text.substr(0, i);
      action = text.substr(i + 1);
    } else if (text[i] == '-') {
      parts.number = text.substr(i + 1);
    }
  }
  if (!slash) return parts;  // no user part: only the 401 response fits
  // The number still carries the ending, as in "3.CGI"; cutting four characters leaves "3".
  parts.number = parts.number.size() > 4 ? parts.number.substr(0, parts.number.size() - 4) : "";
  // Four letters decide the action, and an unknown word leaves it at List.
  if (action.compare(0, 4, "READ") == 0) parts.action = WebMailPath::Read;
  if (action.compare(0, 4, "DELE") == 0) parts.action = WebMailPath::Delete;
  if (action.compare(0, 4, "VIEW") == 0) parts.action = WebMailPath::View;
  if (action.compare(0, 4, "PART") == 0) parts.action = WebMailPath::Part;
  return parts;
}

bool FromOwnPages(const WebMailRequest& request) {
  if (request.referer.empty()) return true;  // typed in, or the browser keeps it to itself
  std::size_t scheme = request.referer.find("://");
  if (scheme == std::string::npos) return false;  // "null" and the like
  std::size_t start = scheme + 3;
  std::size_t end = request.referer.find_first_of("/?#", start);
  std::string authority = request.referer.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // The authority includes the port, so the same host on another port does not match. A request
  // with a Referer but no Host is refused.
  return !request.host.empty() && Upper(authority) == Upper(request.host);
}

namespace {
bool AllOf(const std::string& text, const char* allowed_punctuation, bool hex_only) {
  for (char c : text) {
    // The casts matter because the ctype functions are undefined for negative char values.
    bool ok =
        hex_only ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : std::isalnum(static_cast<unsigned char>(c)) != 0;
    if (!ok && std::strchr(allowed_punctuation, c) == nullptr) return false;
  }
  return true;
}
bool AllDigits(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

std::string RedirectHost(const std::string& host_header) {
  std::string host = host_header;
  std::size_t colon = host.rfind(':');
  std::size_t bracket = host.rfind(']');
  // A colon counts as the port's only after the closing bracket: "[::1]:443" becomes "[::1]",
  // while "[::1]" alone is left whole.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket) &&
      AllDigits(host.substr(colon + 1))) {
    host.resize(colon);
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return AllOf(host.substr(1, host.size() - 2), ":.", true) ? host : "";
  }
  // 253 is the longest a DNS name can be in text form.
  if (host.empty() || host.size() > 253 || !AllOf(host, "-.", false)) return "";
  return host;
}

std::string TlsLocation(const WebMailRequest& request, const std::string& host, int port) {
  std::string target = request.path.empty() ? "/" : request.path;
  if (!request.query.empty()) target += "?" + request.query;
  std::string location = "https://" + host + ":" + std::to_string(port);
  for (char c : target) {
    // Unsigned, so byte 0xE9 prints as "%E9" and fits the four-character buffer with its
    // terminator. '%' itself is visible ASCII and passes, so existing escapes are not encoded
    // twice.
    auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f) {
      location.push_back(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      location += escaped;
    }
  }
  return location;
}

void SplitCredentials(const std::string& decoded, std::string& user, std::string& password) {
  // RFC 7617 section 2: the user-id cannot hold ':', the password can.
  std::string text = decoded.substr(0, decoded.find_first_of("\r\n"));
  // "bob:a:b" gives "BOB" and "a:b"; without a colon the whole text is the user and the password
  // is empty.
  std::size_t colon = text.find(':');
  user = Upper(text.substr(0, colon));
  password = colon == std::string::npos ? "" : text.substr(colon + 1);
}

std::string QueryValue(const std::string& query, const std::string& name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string_view pair(query.data() + start, end - start);
    // The length test comes first, so that pair[name.size()] exists. "t=" passes it and yields an
    // empty value.
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
    start = end + 1;
  }
  return "";
}

// The length prefix marks where the account ends: "AB" with "C1" gives "2:ABC1", "ABC" with "1"
// gives "3:ABC1".
std::string DeleteTokenText(const std::string& account, const std::string& file_name) {
  return std::to_string(account.size()) + ":" + account + file_name;
}

// Account "BOB", file "m1", number "3" and part "2" give "3:BOBm1|3|2".
std::string PartTokenText(const std::string& account, const std::string& file_name, const std::string& number,
                          const std::string& part_path) {
  return DeleteTokenText(account, file_name) + "|" + number + "|" + part_path;
}

// One pass over the input, so the '&' of an entity just written is not escaped again.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string QuotedStringContent(const std::string& text) {
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;  // no control character may reach a header
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}
