// Removal of files nobody reads any more, off the caller's thread. On a file
// system mounted with online discard an unlink that frees blocks waits for
// the device; a relay worker between two deliveries should not. Files still
// waiting when the process ends are swept at the next start by the scans of
// their owners, so callers hand in only files that such a scan finds.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Any thread. The paths are removed in order, as given (no case lookup).
// When too many removals wait already, they are done here and now, so a
// disk slower than the callers bounds the memory, not the other way round.
void RemoveInBackground(std::vector<std::string> paths);

// Returns once every removal handed in before the call is done.
void WaitForBackgroundRemovals();

}  // namespace platform
