// Turns a stored data file into the bytes of the DATA phase. The store
// wrote every received LF as CR LF, so a line received with CR LF is stored
// ending CR CR LF. Lines received with CR LF leave as received (dot-stuffed
// lines stay stuffed); every other line end (a bare LF or a bare CR) leaves
// as CR LF (RFC 5321 section 2.3.8), and a line that then begins with "."
// gets one more (section 4.5.2), so no receiver finds an end of data inside
// the message. The file's last line "." ends the data.
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <string_view>

class WireDataEncoder {
 public:
  // Appends the wire bytes for the next stored bytes to `out`; a few bytes
  // may be held back until the following chunk decides them.
  void Feed(std::string_view stored, std::string& out);
  // Appends what was held back and the end of data.
  void Finish(std::string& out);

 private:
  enum class LineStart { Real, Converted, None };

  void Received(char c, std::string& out);
  void LineEnd(bool real, std::string& out);
  void Byte(char c, std::string& out);
  // More follows a held "." line, so it was not the last: stuff it.
  void ReleaseDotLine(std::string& out);

  bool storedCr_ = false;           // a stored CR: LF next means it was added by the store
  bool receivedCr_ = false;         // a received CR: LF next makes a real line end
  LineStart at_ = LineStart::Real;  // the data phase begins at a line start
  bool dot_ = false;                // the line so far is "." after a real line end
  bool dotLine_ = false;            // a whole "." line after a real line end, held: last or not?
};

// The message a receiver holds once the data phase is over: the wire bytes
// with the dot-stuffing undone and the end of data left off (RFC 5321
// section 4.5.2), handed to `take` piece by piece. What a signature covers
// (RFC 6376 section 5.3). False when the file cannot be read to its end.
bool ReadReceivedMessage(std::istream& stored, const std::function<void(std::string_view)>& take);
