// What a mail client that logged in may send (RFC 6409): the rule for its
// sender addresses, and the header block of its message, held while it
// streams so the From field can be checked and the fields a client left
// out added before the block's end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/server_context.h"

// A sender address as the window thread reads it; whether it belongs to an
// account is decided later, off the window thread (aliases are in a file).
struct SenderAddress {
  bool readable = false;  // "<user@host>" with both parts
  bool servedHost = false;
  std::string user;
};
// `line`: a MAIL FROM line, or "<" + address + ">".
SenderAddress ReadSenderAddress(const ServerContext& server, const std::string& line);

// Any thread: true when every address is one of `account`'s: its name at a
// served host, or an alias at a served host whose target is its mailbox
// folder (forward.ctl, read only when an address needs it). Names compare
// ignoring letter case, as routing compares them. None at all is false.
bool AreAccountAddresses(const std::vector<SenderAddress>& addresses, const std::string& account);

// The header block is held up to this many bytes. A message whose header
// does not end within it is refused: its From field could not be checked.
inline constexpr std::size_t kMaxHeaderBlock = 64 * 1024;

// Where the header block of `data` ends: the offset of the empty line that
// follows its last field (just past that field's line end), or npos while
// it has not ended. A message that starts with an empty line has an empty
// header (offset 0).
std::size_t FindHeaderEnd(std::string_view data);

// The addresses of the header's From fields (RFC 5322 section 3.6.2),
// unfolded, quoted display names and comments skipped.
std::vector<std::string> FromAddresses(std::string_view header);

// The Date and Message-ID fields RFC 6409 section 8.2 and 8.3 let a
// submission server add, for those the header lacks, each ending CR LF.
std::string MissingHeaderFields(std::string_view header, const std::string& serverName);
