#include "mailbox/folder_listing_cache.h"

FolderListingCache::FolderListingCache(ListingSource& source, std::size_t max_folders, std::size_t max_names)
    : source_(source), maxFolders_(max_folders), maxNames_(max_names) {}

SharedListing FolderListingCache::Get(const std::string& folder) {
  // The clock is read before the stamp: every change after the stamp was
  // read is stamped at or after this time, less one tick.
  long long now = source_.NowNs();
  platform::FolderStamp stamp;
  if (!source_.Stamp(folder, stamp)) {
    Forget(folder);
    auto none = std::make_shared<FolderListing>();
    none->folder = folder;
    return none;
  }
  auto found = entries_.find(folder);
  if (found != entries_.end() && found->second.stamp == stamp) {
    recent_.splice(recent_.begin(), recent_, found->second.recent);
    return found->second.listing;
  }
  // Read after the stamp: a change in between gives a stamp that no later
  // command matches, so the listing taken here is not reused for it.
  bool cacheable = true;
  auto listing = std::make_shared<FolderListing>();
  listing->folder = folder;
  listing->names = source_.Names(folder, cacheable);
  // A stamp too close to now may be shared by a change still to come.
  bool settled = platform::StampSettled(stamp.changedNs, stamp.modifiedNs, now);
  if (cacheable && settled && listing->names.size() <= maxNames_) {
    Keep(folder, stamp, listing);
  } else {
    Forget(folder);
  }
  return listing;
}

void FolderListingCache::Keep(const std::string& folder, const platform::FolderStamp& stamp,
                              const SharedListing& listing) {
  Forget(folder);
  while (!recent_.empty() && (entries_.size() >= maxFolders_ || names_ + listing->names.size() > maxNames_)) {
    std::string oldest = recent_.back();
    Forget(oldest);
  }
  if (maxFolders_ == 0) return;
  recent_.push_front(folder);
  entries_.emplace(folder, Entry{stamp, listing, recent_.begin()});
  names_ += listing->names.size();
}

void FolderListingCache::Forget(const std::string& folder) {
  auto found = entries_.find(folder);
  if (found == entries_.end()) return;
  names_ -= found->second.listing->names.size();
  recent_.erase(found->second.recent);
  entries_.erase(found);
}
