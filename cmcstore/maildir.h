// Maildir delivery: a message is written under a unique name into tmp/,
// flushed, and only then renamed into new/, whose folder is then flushed,
// so a reader never sees half a message and a crash never loses one that
// was reported delivered. A send's files are all written before any is
// renamed, so a send that fails half way delivers nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cmcstore {

// Whether a recipient address can name its Maildir folder as it stands:
// 1 to 255 printable ASCII bytes, no blank, none of / \ < > " , and no
// leading dot (so neither "." nor ".."). Anything else is refused, never
// rewritten: two addresses must never share a folder.
bool IsSafeMailboxName(std::string_view address);

enum class DiskResult { Ok, Full, Failed };

// Unique in this machine's life: seconds, then M microseconds, P process
// id and Q a counter of this process.
std::string UniqueToken();
// A unique file name in the Maildir way: the token, then the host name.
std::string UniqueName();

// Creates the folder (one level, mode 0700) when missing, and a Maildir's
// tmp/, new/ and cur/ inside it.
DiskResult MakeFolder(const std::string& folder);
DiskResult MakeMaildir(const std::string& maildir);

// One message written to tmp/ and waiting to be renamed into new/.
struct PendingMessage {
  std::string maildir;
  std::string name;
};

class Delivery {
 public:
  Delivery() = default;
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  ~Delivery();  // removes what was written and not delivered

  // Writes tmp/<unique name> in the Maildir (mode 0600) by the platform's
  // atomic write: the name appears only once the bytes are on disk.
  DiskResult Write(const std::string& maildir, std::string_view bytes);
  // Renames every written message into new/ and fsyncs each new/ folder.
  DiskResult Commit();

 private:
  std::vector<PendingMessage> pending_;
};

}  // namespace cmcstore
