#include "relay/wire_data.h"

namespace {

// Undoes the stuffing of the encoder's output, holding back its last two
// bytes: the end of data "." CR LF, unstuffed, leaves exactly those.
class Unstuffer {
 public:
  explicit Unstuffer(const std::function<void(std::string_view)>& take) : take_(take) {}

  void Add(std::string_view wire) {
    for (char c : wire) {
      const bool dropped = lineStart_ && c == '.';
      lineStart_ = previous_ == '\r' && c == '\n';
      previous_ = c;
      if (!dropped) held_ += c;
    }
    if (held_.size() > 2) {
      take_(std::string_view(held_).substr(0, held_.size() - 2));
      held_.erase(0, held_.size() - 2);
    }
  }

 private:
  const std::function<void(std::string_view)>& take_;
  std::string held_;
  bool lineStart_ = true;
  char previous_ = '\0';
};

constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

void WireDataEncoder::Feed(std::string_view stored, std::string& out) {
  for (char c : stored) {
    if (storedCr_) {
      storedCr_ = false;
      if (c == '\n') {
        Received('\n', out);
        continue;
      }
      Received('\r', out);
    }
    if (c == '\r') {
      storedCr_ = true;
    } else {
      Received(c, out);  // a stored LF without CR is taken as a received LF
    }
  }
}

void WireDataEncoder::Finish(std::string& out) {
  if (storedCr_) {
    storedCr_ = false;
    Received('\r', out);
  }
  if (receivedCr_) {
    receivedCr_ = false;
    LineEnd(false, out);
  }
  if (dotLine_) {
    out += ".\r\n";  // the client's own end of data
    return;
  }
  // The file did not end with its "." line: end the data ourselves.
  if (dot_) {
    out += "..";
  } else if (at_ != LineStart::None) {
    out += ".\r\n";
    return;
  }
  out += "\r\n.\r\n";
}

void WireDataEncoder::Received(char c, std::string& out) {
  if (receivedCr_) {
    receivedCr_ = false;
    if (c == '\n') {
      LineEnd(true, out);
      return;
    }
    LineEnd(false, out);
  }
  if (c == '\r') {
    receivedCr_ = true;
  } else if (c == '\n') {
    LineEnd(false, out);
  } else {
    Byte(c, out);
  }
}

void WireDataEncoder::ReleaseDotLine(std::string& out) {
  // A "." line that reception did not take as the end: not the last line.
  if (dotLine_) out += "..\r\n";
  dotLine_ = false;
}

void WireDataEncoder::LineEnd(bool real, std::string& out) {
  ReleaseDotLine(out);
  if (dot_) {
    dot_ = false;
    if (real) {
      dotLine_ = true;
      at_ = LineStart::Real;
      return;
    }
    out += "..\r\n";
  } else {
    out += "\r\n";
  }
  at_ = real ? LineStart::Real : LineStart::Converted;
}

void WireDataEncoder::Byte(char c, std::string& out) {
  ReleaseDotLine(out);
  if (dot_) {
    dot_ = false;
    out += '.';  // ".x" after a real line end: stuffed by the client, kept
  } else if (c == '.' && at_ == LineStart::Converted) {
    out += '.';  // never a line to any receiver, so never stuffed
  } else if (c == '.' && at_ == LineStart::Real) {
    dot_ = true;
    return;
  }
  out += c;
  at_ = LineStart::None;
}

bool ReadReceivedMessage(std::istream& stored, const std::function<void(std::string_view)>& take) {
  WireDataEncoder encoder;
  Unstuffer unstuffer(take);
  std::string chunk(kReadChunk, '\0'), wire;
  while (stored) {
    stored.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    wire.clear();
    encoder.Feed(std::string_view(chunk.data(), static_cast<std::size_t>(stored.gcount())), wire);
    unstuffer.Add(wire);
  }
  if (!stored.eof()) return false;
  wire.clear();
  encoder.Finish(wire);
  unstuffer.Add(wire);
  return true;
}
