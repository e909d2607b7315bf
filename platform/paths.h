// Paths and folders: the server's '\' paths map to '/', and file and folder
// names are matched ignoring ASCII case, as on the original platform. Whole
// file copies and rewrites never expose half a file to readers.
#pragma once

#include <string>
#include <vector>

#include "platform/ascii.h"

namespace platform {

// How the last component of a path is matched. AsGiven is for the names
// the server makes itself (message files), which exist only in the case it
// gives them: their folder is not scanned for a variant, which in a mailbox
// of thousands of messages is what creating one would otherwise cost.
enum class NameCase { Any, AsGiven };

// Maps '\' to '/', then resolves each component that does not exist exactly
// to an existing entry of its folder whose name equals it ignoring ASCII
// case. Components that match nothing are kept as given (for creation).
std::string ResolvePath(const std::string& path, NameCase last = NameCase::Any);

bool FileExists(const std::string& path, NameCase last = NameCase::Any);  // file or folder
bool IsFolder(const std::string& path);
bool MakeFolder(const std::string& path);  // one level; true if it exists afterwards
bool RemoveFile(const std::string& path, NameCase last = NameCase::Any);  // false when nothing was removed

// File names (not paths) in the folder matching a pattern of '*' and '?'
// (ignoring ASCII case), regular files only, sorted ascending by name.
// Names beginning with '.' are included; callers skip them when they must.
std::vector<std::string> ListFiles(const std::string& folder, const std::string& pattern);
// The same; looked_up tells whether a matching entry's type had to be read
// through a stat (a link, or a file system that does not give types): what
// such an entry is can change without a change to the folder itself.
std::vector<std::string> ListFiles(const std::string& folder, const std::string& pattern, bool& looked_up);
// Every entry name of a folder whatever its type (not "." and ".."), sorted
// ascending by name: what ResolvePath matches a component against.
std::vector<std::string> ListNames(const std::string& folder);
// The folders in a folder (not "." and ".."), sorted ascending by name.
std::vector<std::string> ListFolders(const std::string& folder);

// Copies src over dst (mode 0644) through WriteFileAtomically (see
// atomic_file.h). False on any failure, leaving dst as it was; the fault
// seam's "copy" op fails the reading of src. With `durable` false nothing
// is flushed: the caller commits (group_commit.h).
bool CopyFileReplace(const std::string& src, const std::string& dst, bool durable = true);

// Renames src over dst atomically and fsyncs dst's folder.
bool RenameReplace(const std::string& src, const std::string& dst);

// The same without the folder's fsync: the caller commits (group_commit.h).
// With `last` AsGiven, dst's name is not looked for in other cases.
bool RenameOver(const std::string& src, const std::string& dst, NameCase last = NameCase::Any);

// Gives src the second name dst (its file name as given, see NameCase) and
// makes nothing durable: the caller commits (group_commit.h). Both names
// then share one file, so neither may ever be changed in place. Where a
// link cannot be made (another file system, none supported) a copy
// instead, which the commit likewise makes durable. A name already taken is never replaced: Placed when it holds
// these very bytes already, Taken when it holds another file. Fault seam:
// "copy", with dst.
enum class NamePlacement { Placed, Taken, Failed };
NamePlacement PlaceSecondName(const std::string& src, const std::string& dst);

// fsyncs a folder so a rename or create in it is on stable storage.
bool SyncFolder(const std::string& folder);

// Folder part of a path ("." when it has none).
std::string FolderOf(const std::string& path);

// Wildcard match ignoring ASCII case.
bool WildcardMatch(const std::string& pattern, const std::string& name);

// Test seam: when set, the named operation on a path fails as if the disk
// had refused it. Ops: "write", "sync", "create", "rename", "copy", and
// "stat" of a mailbox message's size (which then reads as 0).
using FileFaultHook = bool (*)(const char* op, const std::string& path);
void SetFileFaultHook(FileFaultHook hook);
bool FileFaultInjected(const char* op, const std::string& path);

}  // namespace platform
