// Collects one SMTP reply from received bytes, however the peer split it:
// lines "NNN-text" continue the reply, a line "NNN text" or "NNN" ends it
// (RFC 5321 section 4.2.1).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class SmtpReplyReader {
 public:
  enum class Status { Partial, Complete, Malformed, TooLong };

  static constexpr std::size_t kMaxReply = 64 * 1024;

  // Takes the next received bytes. Bytes after a complete reply are kept
  // for the next one (see Next) and do not change this reply.
  Status Feed(std::string_view bytes);
  // Starts the next reply with the bytes kept back from the last Feed.
  Status Next();

  Status State() const { return status_; }
  int Code() const { return code_; }                       // 100..599 once Complete
  const std::string& FirstLine() const { return first_; }  // trimmed, control bytes as '?'
  // The text of each line after its code, trimmed like FirstLine: an EHLO
  // reply's keywords (RFC 5321 section 4.1.1.1).
  const std::vector<std::string>& Texts() const { return texts_; }
  // The whole reply, its lines as "NNN-text" ... "NNN text" joined by LF,
  // trimmed like FirstLine: for a failure report, which shows every line.
  std::string Whole() const;

 private:
  Status TakeLine(std::string_view line);

  Status status_ = Status::Partial;
  std::string line_;  // the line being received
  std::string rest_;  // bytes after the complete reply
  std::string first_;
  std::vector<std::string> texts_;
  std::size_t size_ = 0;
  int code_ = 0;
};
