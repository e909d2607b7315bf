// What a folder's own inode says about its entries: any entry made, removed
// or renamed in it moves its change and modification times, so an unchanged
// stamp means an unchanged set of names, provided the times were read far
// enough after the last change (see FolderListingCache).
#pragma once

#include <sys/types.h>
#include <string>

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

// A change time within this much of the time a read began can be the
// stamp of a later change too: file systems stamp changes from a clock that
// advances in ticks of up to 10 ms (one jiffy), and a second change in the
// tick of the first leaves the times as they were. What was read under
// such a stamp is used once and not kept.
inline constexpr long long kRacyStampNs = 50'000'000;
// Times without sub-second digits come from a file system that keeps whole
// seconds (or two, as FAT does): the margin is then its tick.
inline constexpr long long kRacyWholeSecondsNs = 2'050'000'000;

// Whether what was read of a file or folder under these times (taken after
// read_started_ns, the wall clock before the times were read) can be kept
// for as long as the times stay the same.
bool StampSettled(long long changed_ns, long long modified_ns, long long read_started_ns);

}  // namespace platform
