/*
 * Decides whether a logged-in client's message carries only its account's sender addresses, and
 * prepares the fields its header lacks. ReadSenderAddress parses an address and checks its host
 * against the server context; AreAccountAddresses then judges the results without that context,
 * using the alias file if needed. FindHeaderEnd gives the offset that cuts the header from the
 * data, and FromAddresses and MissingHeaderFields both scan such a header through FieldValues. No
 * function keeps state between calls.
 */
#include "reception/submission.h"

#include <sodium.h>

#include <ctime>

#include "core/spool.h"
#include "platform/ascii.h"
#include "platform/mail_date.h"
#include "reception/accounts.h"

namespace {

// The unfolded values of the header's fields named `name` (RFC 5322
// section 2.2.3: a line that starts with a blank continues the field).
std::vector<std::string> FieldValues(std::string_view header, std::string_view name) {
  std::vector<std::string> values;
  bool inField = false;
  for (std::size_t start = 0; start < header.size();) {
    std::size_t end = header.find('\n', start);
    std::size_t next = end == std::string_view::npos ? header.size() : end + 1;
    std::string_view line = header.substr(start, next - start);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    start = next;
    // A folded line is appended with its leading blank, so "a,\r\n b" unfolds to "a, b". One that
    // follows a field of another name, or no field, is dropped.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (inField) values.back() += std::string(line);
      continue;
    }
    // The size test comes first so that the index stays in range. The colon must directly follow
    // the name, so "From" does not match "From-X: y".
    inField = line.size() > name.size() && line[name.size()] == ':' && platform::StartsWithIgnoreCase(line, name);
    if (inField) values.emplace_back(line.substr(name.size() + 1));
  }
  return values;
}

// The value with quoted strings and comments blanked out, so that commas
// and brackets in a display name split nothing.
std::string WithoutQuotesAndComments(const std::string& value) {
  std::string out;
  bool quoted = false;
  int depth = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // Inside quotes or a comment, a backslash and the character after it are both dropped, so an
    // escaped quote or bracket cannot end the section early.
    if (c == '\\' && (quoted || depth > 0)) {
      ++i;
      continue;
    }
    // Quotes count only outside comments, and brackets only outside quotes. With `"Doe, J" <a@b>`
    // the first eight characters become blanks and ` <a@b>` stays.
    if (depth == 0 && c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '(') {
      ++depth;
    } else if (!quoted && c == ')' && depth > 0) {
      --depth;
    } else if (!quoted && depth == 0) {
      out.push_back(c);
      continue;
    }
    out.push_back(' ');
  }
  return out;
}

std::string Trimmed(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

// The alias file names `alias` (ignoring case) with the account's folder.
bool IsAliasOf(const std::vector<AliasEntry>& aliases, const std::string& alias, const std::string& account) {
  // The search goes on after an alias matches with another target, since a later entry may pair it
  // with this account.
  for (const AliasEntry& entry : aliases) {
    if (platform::EqualsIgnoreCase(entry.alias, alias) && platform::EqualsIgnoreCase(entry.target, account)) {
      return true;
    }
  }
  return false;
}

}  // namespace

SenderAddress ReadSenderAddress(const ServerContext& server, const std::string& line) {
  RecipientLine read = ReadRecipientLine(line);
  SenderAddress out;
  out.readable = read.readable && !read.user.empty() && !read.host.empty();
  if (!out.readable) return out;
  out.servedHost = server.IsServedHost(read.host);
  out.user = read.user;
  return out;
}

bool AreAccountAddresses(const std::vector<SenderAddress>& addresses, const std::string& account) {
  if (addresses.empty()) return false;
  std::vector<AliasEntry> aliases;
  // Set after the first read whatever it returns, so one call tries the file at most once.
  bool aliasesRead = false;
  for (const SenderAddress& address : addresses) {
    if (!address.readable || !address.servedHost) return false;
    if (platform::EqualsIgnoreCase(address.user, account)) continue;
    // A missing alias file names no alias.
    if (!aliasesRead) aliasesRead = ReadAliasFile(aliases, {}) || true;
    if (!IsAliasOf(aliases, address.user, account)) return false;
  }
  return true;
}

std::size_t FindHeaderEnd(std::string_view data) {
  if (data.starts_with("\r\n") || data.starts_with("\n")) return 0;
  for (std::size_t lf = data.find('\n'); lf != std::string_view::npos; lf = data.find('\n', lf + 1)) {
    // For "A: b\r\n\r\nHi" the first LF is at 5 and the result is 6, so the header keeps its last
    // line end.
    std::string_view after = data.substr(lf + 1);
    if (after.starts_with("\r\n") || after.starts_with("\n")) return lf + 1;
  }
  return std::string_view::npos;
}

std::vector<std::string> FromAddresses(std::string_view header) {
  std::vector<std::string> addresses;
  for (const std::string& raw : FieldValues(header, "From")) {
    std::string value = WithoutQuotesAndComments(raw);
    // The bound includes the size itself, so an empty value or a trailing comma still yields an
    // empty address instead of vanishing.
    for (std::size_t start = 0; start <= value.size();) {
      std::size_t comma = value.find(',', start);
      std::string_view mailbox = std::string_view(value).substr(start, comma - start);
      start = comma == std::string::npos ? value.size() + 1 : comma + 1;
      std::size_t open = mailbox.rfind('<');
      std::size_t close = mailbox.rfind('>');
      if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
        mailbox = mailbox.substr(open + 1, close - open - 1);
      }
      addresses.push_back(Trimmed(mailbox));
    }
  }
  return addresses;
}

std::string MissingHeaderFields(std::string_view header, const std::string& serverName) {
  std::string fields;
  // A field that is present with an empty value counts as present, because FieldValues returns an
  // entry for it.
  if (FieldValues(header, "Date").empty()) fields += "Date: " + platform::MailDate(std::time(nullptr)) + "\r\n";
  if (FieldValues(header, "Message-ID").empty()) {
    unsigned char random[12];
    randombytes_buf(random, sizeof random);
    // Two digits per byte plus the terminating NUL: 12 bytes need 25 characters.
    char hex[sizeof random * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, random, sizeof random);
    fields += "Message-ID: <" + std::to_string(std::time(nullptr)) + "." + hex + "@" + serverName + ">\r\n";
  }
  return fields;
}
