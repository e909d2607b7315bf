/*
 * Turns a folder's stat result into a comparable stamp and judges against the wall clock whether
 * file times are old enough to rely on.
 */
#include "platform/folder_stamp.h"

#include <sys/stat.h>
#include <time.h>

namespace platform {
namespace {

long long Ns(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

}  // namespace

bool ReadFolderStamp(const std::string& real_path, FolderStamp& stamp) {
  struct stat st {};
  if (::stat(real_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.modifiedNs = Ns(st.st_mtim);
  stamp.changedNs = Ns(st.st_ctim);
  stamp.size = st.st_size;
  return true;
}

long long WallClockNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Ns(now);
}

bool StampSettled(long long changed_ns, long long modified_ns, long long read_started_ns) {
  constexpr long long kSecond = 1'000'000'000;
  bool whole_seconds = changed_ns % kSecond == 0 || modified_ns % kSecond == 0;
  // For a read begun at 10 s, a change at 9.94 s is settled, one at 9.95 s is not; with whole
  // seconds, 7 s is and 8 s is not.
  return changed_ns < read_started_ns - (whole_seconds ? kRacyWholeSecondsNs : kRacyStampNs);
}

}  // namespace platform
