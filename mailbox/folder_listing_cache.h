// Mailbox folder listings kept between commands. A command first reads the
// folder's stamp (one stat); while it is the stamp the listing was taken
// under, the folder holds the same names and the listing is reused, so
// that RETR, TOP, DELE, LIST and STAT do not read and sort every name of a
// large mailbox again. Runs on the window thread only.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/folder_stamp.h"

// A folder's message file names in mailbox order.
struct FolderListing {
  std::string folder;  // the folder's path as resolved
  std::vector<std::string> names;

  std::string Path(std::size_t i) const { return folder + "/" + names[i]; }
};
using SharedListing = std::shared_ptr<const FolderListing>;

// Where listings come from: the file system, or a model of it in tests.
class ListingSource {
 public:
  virtual ~ListingSource() = default;
  // False when the folder does not exist (or is no folder).
  virtual bool Stamp(const std::string& folder, platform::FolderStamp& stamp) = 0;
  // The clock the file system stamps changes with.
  virtual long long NowNs() = 0;
  // The names in mailbox order; cacheable false when what they are can
  // change without a change to the folder (see platform::ListFiles).
  virtual std::vector<std::string> Names(const std::string& folder, bool& cacheable) = 0;
};

class FolderListingCache {
 public:
  FolderListingCache(ListingSource& source, std::size_t max_folders, std::size_t max_names);

  // The folder's listing as a fresh read would give it now; never null
  // (no names when the folder is missing).
  SharedListing Get(const std::string& folder);
  // Drops the folder's listing (after a change made here).
  void Forget(const std::string& folder);

  std::size_t CachedFolders() const { return entries_.size(); }
  std::size_t CachedNames() const { return names_; }

 private:
  struct Entry {
    platform::FolderStamp stamp;
    SharedListing listing;
    std::list<std::string>::iterator recent;  // its place in recent_
  };

  void Keep(const std::string& folder, const platform::FolderStamp& stamp, const SharedListing& listing);

  ListingSource& source_;
  std::size_t maxFolders_;
  std::size_t maxNames_;
  std::size_t names_ = 0;          // names held over all entries
  std::list<std::string> recent_;  // folders, most recently used first
  std::unordered_map<std::string, Entry> entries_;
};
