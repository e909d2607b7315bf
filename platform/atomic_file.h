// Whole-file writes that a reader or a crash never sees half done. The new
// bytes go to a temporary file beside the target, named "." + target name +
// "." + six letters or digits, which is fsynced and then renamed over the
// target (or linked to it, when an existing file must never be replaced);
// last the folder is fsynced so the new name itself is on stable storage.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace platform {

// Takes the new file's bytes in order. False when they were not all stored.
class FileSink {
 public:
  virtual bool Write(std::string_view bytes) = 0;

 protected:
  ~FileSink() = default;
};

enum class Placement {
  Replace,    // rename over whatever file has the name
  CreateNew,  // link into place; a file that has the name is left alone
};

enum class WriteResult { Written, TargetExists, Failed };

// Who makes the new file durable: this call (the file's and the folder's
// fsync), or the caller, through the commit stage (group_commit.h), so that
// a thread that must not wait for the disk can write it.
enum class Flush { Now, ByCaller };

// Writes the file at path (resolved as ResolvePath does) with the given mode,
// whatever the umask, from what fill hands the sink; fill returns false to
// give up. On Failed or TargetExists the target is as it was and no
// temporary file is left, except that Failed also reports a folder fsync
// that failed after the new file was already in place. After Failed, errno
// is that of the step that failed (ENOSPC for a full disk; an injected
// fault leaves it as it was). Fault-seam ops
// (paths.h), called with the target path: "create" (the temporary file),
// "write", "sync" (the file's fsync), "rename" (the step into place).
WriteResult WriteFileAtomically(const std::string& path, mode_t mode, Placement placement,
                                const std::function<bool(FileSink&)>& fill, Flush flush = Flush::Now);
WriteResult WriteFileAtomically(const std::string& path, mode_t mode, Placement placement, std::string_view bytes);

// True for exactly the names the temporary files get.
bool IsAtomicTempName(const std::string& file_name);

// Removes the temporary files a crash left in one folder and returns how
// many went. Only for a folder no writer is using (startup).
int RemoveStaleTempFiles(const std::string& folder);

}  // namespace platform
