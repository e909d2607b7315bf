// Byte-level pieces of the SMTP conversation, kept apart from sockets and
// files: the command classifier and the end-of-data window. Recipient
// lines are read by core/spool.h's one reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class SmtpCommand { Helo, Ehlo, Noop, Rset, MailFrom, RcptTo, Data, Quit, StartTls, Auth, Unknown };

// Decided by the first characters of the upper-cased line only, so "MAIL
// FROM:" and "mail from " both match and "DATAX" counts as DATA.
SmtpCommand ClassifySmtpLine(std::string_view line);

// The first line of an AUTH command (RFC 4954 section 4): the mechanism,
// upper-cased, and the initial response when one follows it.
struct AuthCommand {
  std::string mechanism;
  bool hasInitial = false;
  std::string initial;
};
AuthCommand ReadAuthCommand(std::string_view line);


// True when a line of the input, its line end cut, holds a control byte:
// a bare CR or LF, a NUL, an ESC (RFC 5321 section 2.3.8; no part of an
// address or parameter may hold one, section 4.1.2).
bool HasControlBytesInLines(std::string_view input);


// A PLAIN response (RFC 4616 section 2): authzid NUL authcid NUL passwd;
// false when it does not have those three parts or the name is empty.
struct PlainCredentials {
  std::string authzid, authcid, password;
};
bool ReadPlainResponse(const std::string& decoded, PlainCredentials& out);

// True when the line's first line is its command word and line end alone
// ("STARTTLS\r\n"): RFC 3207 section 4 allows no parameters.
bool IsBareCommand(std::string_view line, std::string_view word);

// The SIZE= parameter of a MAIL FROM line's first line (RFC 1870 section 6),
// looked for after the address; 0 when there is none or it is no number.
// Values beyond the type's range come back as its largest.
std::uint64_t DeclaredMessageSize(std::string_view line);

// The end-of-data window holds the last five bytes of the data phase (five
// characters and a NUL). The message ends when they are CR LF "." CR LF
// (RFC 5321 section 4.1.1.4); the window starts as five blanks, so a lone "."
// line at the very start does not end the data.
void ResetEndOfDataWindow(char window[6]);
// Shifts the bytes of one read in; true when the window then shows the end.
bool AdvanceEndOfDataWindow(char window[6], std::string_view bytes);

// The same, byte by byte: the offset just past the end of the data within
// `bytes`, or npos when it does not end there (the window then holds the
// read's last bytes). For data that is not stored, where what follows the
// end is the client's next commands.
std::size_t FindEndOfData(char window[6], std::string_view bytes);
