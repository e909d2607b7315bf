/*
 * Keeps a spooled message as a group of files sharing one base name, and converts its envelope
 * between stored bytes and a struct in memory. Reading splits the bytes into text-mode lines and
 * files them by position; writing turns LF back into CR LF. SpooledBaseNames lists messages by
 * their envelopes alone, so a message is queued exactly as long as that file keeps its name:
 * moving to the failed folder takes it last, removal takes it first. For a delivered message,
 * RetireEnvelope comes before RemoveRetiredMessage.
 */
#include "core/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <utility>

#include "core/line_end.h"
#include "platform/ascii.h"
#include "platform/atomic_file.h"
#include "platform/background_removal.h"
#include "platform/paths.h"
#include "platform/text_file.h"

namespace {

// Text-mode reads of the original platform take at most this many
// characters a line.
constexpr std::size_t kLineChars = 254;

}  // namespace

std::string SpoolPath(const std::string& file_name) { return std::string(kSpoolFolder) + "/" + file_name; }
std::string HeaderPath(const std::string& base) { return SpoolPath(base + ".mhd"); }
std::string DataPath(const std::string& base) { return SpoolPath(base + ".in"); }
std::string ScratchPath(const std::string& base) { return SpoolPath(base + ".tmp"); }
std::string SignaturePath(const std::string& base) { return SpoolPath(base + ".dks"); }
std::string MailFolderPath(const std::string& folder) { return SpoolPath(folder); }
std::string MailboxPath(const std::string& loginName) { return MailFolderPath(platform::ToLowerAscii(loginName)); }
std::string UnknownCopyPath(const std::string& base) { return MailFolderPath("unknown") + "/" + base + ".in"; }

bool MoveToFailedFolder(const std::string& base) {
  const std::string folder = MailFolderPath(kFailedFolder);
  if (!platform::MakeFolder(folder)) return false;
  for (const std::string& path : {DataPath(base), SignaturePath(base), HeaderPath(base)}) {
    // A message that was never signed has no signature file, which is no failure. Skipping absent
    // files also lets a call that stopped halfway be repeated: what has already moved is passed
    // over.
    if (!platform::FileExists(path)) continue;
    if (!platform::RenameReplace(path, folder + "/" + path.substr(path.rfind('/') + 1))) return false;
  }
  return true;
}

Envelope NewEnvelope(const std::string& base, const std::string& senderLine) {
  // Only the stamp gets a line end here; the sender line must bring its own, or the first
  // recipient would be joined to it in the file.
  return Envelope{1, EnvelopeLine(base.substr(0, 14)), senderLine, {}};
}

std::string EnvelopeLine(const std::string& textWithoutLineEnd) { return textWithoutLineEnd + "\r\n"; }

std::string EnvelopeHeadBytes(const Envelope& envelope) {
  // Two steps add to the line end: count 7 becomes 7 CR LF as a line, then 7 CR CR LF as stored.
  // The stamp and sender line already hold the first CR LF.
  std::string stored = platform::TextModeBytes(EnvelopeLine(std::to_string(envelope.count.value_or(1))));
  platform::AppendTextModeBytes(stored, envelope.stamp);
  platform::AppendTextModeBytes(stored, envelope.senderLine);
  return stored;
}

std::string EnvelopeLineBytes(const std::string& line) { return platform::TextModeBytes(line); }

std::string EnvelopeBytes(const Envelope& envelope) {
  std::string stored = EnvelopeHeadBytes(envelope);
  for (const std::string& line : envelope.recipientLines) platform::AppendTextModeBytes(stored, line);
  return stored;
}

std::vector<std::string> ReadEnvelopeLines(std::string_view stored) {
  std::vector<std::string> lines;
  std::size_t i = 0;
  for (;;) {
    // One read: up to kLineChars characters or through the next LF, a
    // stored CR LF delivered as LF. It reaches the end of the file when it
    // runs out of bytes before either, or when its last character is a CR
    // that ends the file (the read looked past it for an LF).
    std::string line;
    bool atEnd = false;
    while (line.size() < kLineChars) {
      if (i == stored.size()) {
        atEnd = true;
        break;
      }
      char c = stored[i++];
      if (c == '\r') {
        // Only the CR directly before an LF is dropped. In CR CR LF the first CR is followed by
        // another CR and stays, so the line reads back ending CR LF.
        if (i < stored.size() && stored[i] == '\n') {
          c = '\n';
          ++i;
        } else if (i == stored.size()) {
          atEnd = true;
        }
      }
      line.push_back(c);
      if (c == '\n') break;
    }
    // An unended tail is dropped, so a file of 1 CR CR LF and then abc yields one line. The
    // exception is a tail of exactly 254 characters: the read fills up before it notices the end,
    // and the piece is taken unless its last character is a CR.
    if (line.empty() || atEnd) return lines;
    lines.push_back(std::move(line));
  }
}

Envelope ParseEnvelope(std::string_view stored) {
  Envelope envelope;
  std::vector<std::string> lines = ReadEnvelopeLines(stored);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    // Position alone decides what a line is. A sender line of 300 characters arrives as two
    // pieces, and the second is filed as the first recipient line. A file with fewer than three
    // lines leaves the later fields empty.
    if (n == 0) {
      // The number may carry the line end after it; it ends the number.
      std::int32_t count = 0;
      if (platform::LeadingNumber(lines[0], count)) envelope.count = count;
    } else if (n == 1) {
      envelope.stamp = std::move(lines[1]);
    } else if (n == 2) {
      envelope.senderLine = std::move(lines[2]);
    } else {
      envelope.recipientLines.push_back(std::move(lines[n]));
    }
  }
  return envelope;
}

std::int32_t NextPassCount(std::int32_t count) {
  // Adding one to 2147483647 would overflow a signed integer, which is undefined behaviour.
  return count < std::numeric_limits<std::int32_t>::max() ? count + 1 : count;
}

RecipientLine ReadRecipientLine(std::string line) {
  RecipientLine out;
  StripLineEnd(line);
  std::size_t at = line.rfind('@'), lt = line.rfind('<'), gt = line.rfind('>');
  if (at != std::string::npos && lt != std::string::npos && gt != std::string::npos && lt < at && at < gt) {
    out.readable = true;
    out.user = line.substr(lt + 1, at - lt - 1);
    out.host = line.substr(at + 1, gt - at - 1);
  }
  out.text = std::move(line);
  return out;
}

std::string BracketedAddress(const RecipientLine& line) { return "<" + line.user + "@" + line.host + ">"; }

RecipientLine ReadRelayRecipientLine(const std::string& line) {
  RecipientLine read = ReadRecipientLine(line);
  std::string_view sent = read.text;
  if (sent.ends_with('\n')) sent.remove_suffix(1);  // a line end StripLineEnd leaves
  if (!read.readable || platform::HasControlByte(sent)) return {platform::ToLowerAscii(read.text), false, "", ""};
  std::size_t lt = read.text.rfind('<');
  std::size_t at = read.text.rfind('@');
  std::string text =
      platform::ToLowerAscii(read.text.substr(0, lt + 1)) + read.user + platform::ToLowerAscii(read.text.substr(at));
  return ReadRecipientLine(text);
}

bool ReadEnvelopeFile(const std::string& path, Envelope& out) {
  std::string stored;
  // On failure the caller's envelope is left untouched.
  if (!platform::ReadWholeFile(path, stored)) return false;
  out = ParseEnvelope(stored);
  return true;
}

bool CreateEnvelopeFile(const std::string& base, const Envelope& envelope) {
  return platform::WriteFileAtomically(HeaderPath(base), 0644, platform::Placement::CreateNew,
                                       EnvelopeBytes(envelope)) == platform::WriteResult::Written;
}

bool AppendEnvelopeBytes(const std::string& path, const std::string& bytes) {
  platform::TextFile file;
  // Raw: the bytes are in their stored form already.
  if (!file.OpenAsGiven(path, platform::FileMode::Append, true)) return false;
  bool written = file.Write(bytes);
  // Close comes first in the condition so that it runs even after a failed write, and its own
  // failure counts too.
  return file.Close() && written;
}

bool WriteScratchEnvelope(const std::string& base, const Envelope& envelope) {
  platform::TextFile scratch;
  if (!scratch.OpenAsGiven(ScratchPath(base), platform::FileMode::Write, true)) return false;
  bool ok = scratch.Write(EnvelopeBytes(envelope));
  ok = scratch.Close() && ok;
  if (!ok) platform::RemoveFile(ScratchPath(base));
  return ok;
}

bool DataFileComplete(const std::string& base) {
  constexpr std::size_t kLen = kStoredDataEnd.size();
  int fd = ::open(platform::ResolvePath(DataPath(base)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool complete = false;
  struct stat st;
  // The size test keeps the offset below from going negative. The mark is 7 bytes, so a 100-byte
  // file is read from offset 93, and one of 6 bytes is incomplete without a read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(kLen)) {
    char tail[kLen];
    ssize_t n = ::pread(fd, tail, kLen, st.st_size - static_cast<off_t>(kLen));
    complete = n == static_cast<ssize_t>(kLen) && std::string_view(tail, kLen) == kStoredDataEnd;
  }
  ::close(fd);
  return complete;
}

bool WriteSignatureFile(const std::string& base, const std::string& field) {
  return platform::WriteFileAtomically(SignaturePath(base), 0644, platform::Placement::Replace, field) ==
         platform::WriteResult::Written;
}

bool ReadSignatureFile(const std::string& base, std::string& field) {
  // Most messages have none: a name of our own is not looked for in other
  // cases, which in a spool of thousands of files costs a scan each.
  return platform::FileExists(SignaturePath(base), platform::NameCase::AsGiven) &&
         platform::ReadWholeFile(SignaturePath(base), field);
}

namespace {
// Shaped like an atomic write's temporary name, so the start's sweep of
// those removes one a crash left.
std::string RetiredEnvelopePath(const std::string& base) { return SpoolPath("." + base + ".mhd.remove"); }
}  // namespace

bool RetireEnvelope(const std::string& base) {
  // Only the envelope is touched here. Whatever the result, the data, signature and scratch files
  // remain until RemoveRetiredMessage is called.
  if (platform::RenameOver(HeaderPath(base), RetiredEnvelopePath(base), platform::NameCase::AsGiven)) return true;
  platform::RemoveFile(HeaderPath(base));
  return false;
}

void RemoveRetiredMessage(const std::string& base) {
  std::vector<std::string> paths;
  // The envelope's queue name is not in this list. Called without RetireEnvelope before it, this
  // would leave a queued envelope whose data is gone.
  for (const std::string& path : {RetiredEnvelopePath(base), ScratchPath(base), DataPath(base), SignaturePath(base)}) {
    paths.push_back(platform::ResolvePath(path, platform::NameCase::AsGiven));
  }
  platform::RemoveInBackground(std::move(paths));
}

void RemoveSpooledMessage(const std::string& base) {
  platform::RemoveFile(HeaderPath(base));
  platform::RemoveFile(DataPath(base));
  platform::RemoveFile(SignaturePath(base), platform::NameCase::AsGiven);
}

std::vector<std::string> SpooledBaseNames() {
  std::vector<std::string> bases;
  for (const std::string& name : platform::ListFiles(kSpoolFolder, "*.mhd")) {
    if (name.empty() || name[0] == '.') continue;
    // The pattern guarantees the four characters of .mhd at the end, so abc.mhd gives abc. A
    // retired envelope ends in .remove and does not match.
    bases.push_back(name.substr(0, name.size() - 4));
  }
  return bases;
}
