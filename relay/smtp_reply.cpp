#include "relay/smtp_reply.h"

#include <algorithm>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Spaces and tabs cut at both ends, a CR at the end.
std::string Trimmed(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r')) --e;
  std::string out(text.substr(b, e - b));
  // The reply goes into a log line: no control bytes from the peer there.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

}  // namespace

SmtpReplyReader::Status SmtpReplyReader::Feed(std::string_view bytes) {
  if (status_ != Status::Partial) {
    rest_.append(bytes);
    return status_;
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (++size_ > kMaxReply) return status_ = Status::TooLong;
    if (bytes[i] != '\n') {
      line_.push_back(bytes[i]);
      continue;
    }
    status_ = TakeLine(line_);
    line_.clear();
    if (status_ != Status::Partial) {
      rest_.assign(bytes.substr(i + 1));
      return status_;
    }
  }
  return status_;
}

SmtpReplyReader::Status SmtpReplyReader::Next() {
  std::string kept;
  kept.swap(rest_);
  status_ = Status::Partial;
  line_.clear();
  first_.clear();
  texts_.clear();
  size_ = 0;
  code_ = 0;
  return Feed(kept);
}

// A line as received up to its LF; a CR before the LF is tolerated missing.
SmtpReplyReader::Status SmtpReplyReader::TakeLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2]) || line[0] < '1' ||
      line[0] > '5') {
    return Status::Malformed;
  }
  const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (code_ == 0) {
    code_ = code;
    first_ = Trimmed(line);
  }
  texts_.push_back(Trimmed(line.substr(std::min<std::size_t>(line.size(), 4))));
  if (line.size() > 3 && line[3] == '-') return Status::Partial;
  if (line.size() > 3 && line[3] != ' ') return Status::Malformed;
  // The last line's code is the reply's (section 4.2.1: all lines share it).
  code_ = code;
  return Status::Complete;
}

std::string SmtpReplyReader::Whole() const {
  std::string whole;
  const std::string code = std::to_string(code_);
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    if (i > 0) whole += '\n';
    whole += code;
    if (i + 1 < texts_.size()) {
      whole += '-' + texts_[i];
    } else if (!texts_[i].empty()) {
      whole += ' ' + texts_[i];
    }
  }
  return whole;
}
