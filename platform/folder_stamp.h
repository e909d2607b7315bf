// What a folder's own inode says about its entries: any entry made, removed
// or renamed in it moves its change and modification times, so an unchanged
// stamp means an unchanged set of names, provided the times were read far
// enough after the last change (see FolderListingCache).
#pragma once

#include <string>
#include <sys/types.h>

namespace platform {

struct FolderStamp {
  dev_t device = 0;
  ino_t inode = 0;
  long long modifiedNs = 0;  // st_mtim, nanoseconds since the epoch
  long long changedNs = 0;   // st_ctim
  long long size = 0;        // the folder's own size (moves with entries on many file systems)

  bool operator==(const FolderStamp&) const = default;
};

// The stamp of an existing folder (the path taken as it is, not resolved);
// false when it is no folder or cannot be read.
bool ReadFolderStamp(const std::string& real_path, FolderStamp& stamp);

// The wall clock (CLOCK_REALTIME) in nanoseconds: the clock file times are
// taken from, so the two can be compared.
long long WallClockNs();

}  // namespace platform
