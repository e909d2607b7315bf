// The spool's one owner: its paths, the mail header file (the envelope) as
// bytes and back, the reading of a recipient line, and a mailbox's folder.
// The format functions are pure (bytes in, bytes out); the few file
// functions beside them only move those bytes through the platform layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Paths. A base name B has its envelope at mail/B.mhd, its data at mail/B.in,
// while a pass rewrites the envelope, the next version at mail/B.tmp, and
// once the relay has signed it, its signature at mail/B.dks.
inline constexpr char kSpoolFolder[] = "mail";
// The last bytes of a complete stored data file: the end of data "." on a
// line of its own, in the stored form of its line ends.
inline constexpr std::string_view kStoredDataEnd = "\r\r\n.\r\r\n";
std::string SpoolPath(const std::string& file_name);
std::string HeaderPath(const std::string& base);
std::string DataPath(const std::string& base);
std::string ScratchPath(const std::string& base);
std::string SignaturePath(const std::string& base);
// A folder under mail/ by the name given (alias targets, the copy-all folder,
// "unknown"): names match ignoring case, so the stored case is kept.
std::string MailFolderPath(const std::string& folder);
// An account's mailbox folder: the system creates them in lower case.
std::string MailboxPath(const std::string& loginName);
// Where an unroutable message's data is kept for the administrator.
std::string UnknownCopyPath(const std::string& base);
// The folder under mail/ where the relay leaves a message it gave up on
// without being able to report it, for the administrator.
inline constexpr char kFailedFolder[] = "failed";

// The envelope. Lines are held as a text-mode read delivers them, line end
// included (a line the server formatted with CR LF, stored CR CR LF, reads
// back ending CR LF), so that rewriting a line "as read" keeps its bytes.
struct Envelope {
  // Line 1's leading number; none when there is no line 1 or no number in it.
  std::optional<std::int32_t> count;
  std::string stamp;                        // line 2: the reception stamp
  std::string senderLine;                   // line 3
  std::vector<std::string> recipientLines;  // lines 4 on
  bool operator==(const Envelope&) const = default;
};

// A fresh envelope: count 1, the stamp (the base name's first 14 characters,
// its date and time to the second) and the sender line as received.
Envelope NewEnvelope(const std::string& base, const std::string& senderLine);
// How the server formats a line it writes itself: the text, then CR LF.
std::string EnvelopeLine(const std::string& textWithoutLineEnd);

// The stored bytes: every LF written becomes CR LF (the text-mode rule).
// The whole file; its first three lines (for a writer that appends the
// recipient lines after them); one more line. An envelope without a count
// is written with count 1.
std::string EnvelopeBytes(const Envelope& envelope);
std::string EnvelopeHeadBytes(const Envelope& envelope);
std::string EnvelopeLineBytes(const std::string& line);

// Reads stored bytes as every reader of the envelope always has: a
// text-mode read of at most 254 characters a line, so a longer line comes
// as pieces, each taken as a line; a last read that reaches the end of the
// file is not taken (a line still being written has no line end yet).
std::vector<std::string> ReadEnvelopeLines(std::string_view stored);
Envelope ParseEnvelope(std::string_view stored);

// The count a message goes on with after a pass: one more. A damaged file
// can hold the largest count there is; that message is long past the
// relay's limit and is given up at its next pass, so the count stays.
std::int32_t NextPassCount(std::int32_t count);

// One recipient line, read the one way reception's relay check, routing and
// the relay all read it: the last '<', the last '@' and the last '>' decide,
// and only in that order. In any other order the parts would come from
// outside the brackets, a host nobody named; such a line is unreadable.
struct RecipientLine {
  std::string text;        // the line with its line end cut (StripLineEnd)
  bool readable = false;   // the last '<', the last '@' and the last '>' in that order
  std::string user, host;  // strictly between '<' and '@', and '@' and '>'
};
RecipientLine ReadRecipientLine(std::string line);
// "<user@host>" of a readable line.
std::string BracketedAddress(const RecipientLine& line);
// The line in lower case but for its local part, which is the receiver's
// to interpret (RFC 5321 section 2.4): how the relay reads a recipient.
// An unreadable line is lowered whole; a line holding a control byte is
// unreadable here, since a bare CR sent on would be taken by some receivers
// as the end of the command (RFC 5321 section 2.3.8).
RecipientLine ReadRelayRecipientLine(const std::string& line);

// Files. Each returns false on any failure of the platform call beneath.
// The whole envelope file, read and parsed.
bool ReadEnvelopeFile(const std::string& path, Envelope& out);
// A new envelope for base, placed whole and on stable storage; never
// replaces an existing one.
bool CreateEnvelopeFile(const std::string& base, const Envelope& envelope);
// Appends stored bytes to an envelope being received (a name of ours).
bool AppendEnvelopeBytes(const std::string& path, const std::string& bytes);
// Writes the next version to mail/<base>.tmp without a flush (the caller
// commits); a failed write leaves no scratch file behind.
bool WriteScratchEnvelope(const std::string& base, const Envelope& envelope);
// Whether the data file ends with the end-of-data line: the client's
// CR LF "." CR LF (RFC 5321 section 4.1.1.4) as stored through text mode.
bool DataFileComplete(const std::string& base);
// The signature file holds the header field the relay sends before the
// data at every pass, as its bytes go on the wire (lines ending CR LF).
// Written whole in one step, so a pass finds it complete or not at all.
bool WriteSignatureFile(const std::string& base, const std::string& field);
// False when there is none (or it cannot be read).
bool ReadSignatureFile(const std::string& base, std::string& field);
// Removes a message's spool files: the envelope first (data left without
// one is removed at the next start), then the data, then the signature.
// A file already gone is fine.
void RemoveSpooledMessage(const std::string& base);
// Moves a message's spool files that exist into mail/failed/, keeping their
// names: the data first, the envelope last, so that the queue never sees an
// envelope whose data has gone. False when the folder cannot be made or a
// file cannot be moved; the files after it stay, the envelope among them.
bool MoveToFailedFolder(const std::string& base);
// A delivered message leaves the spool: its envelope is renamed out of the
// queue's sight at once (a rename frees no blocks, so it does not wait for
// the disk's discard), then it and the other files are removed off the
// caller's thread. A crash in between leaves a temporary name, swept at the
// next start, and data without an envelope, which that start removes too.
// False when the rename failed: then the envelope is removed here.
bool RetireEnvelope(const std::string& base);
void RemoveRetiredMessage(const std::string& base);
// The base names of the spool's envelope files, dot names (temporary files
// of atomic rewrites, never messages) left out.
std::vector<std::string> SpooledBaseNames();
