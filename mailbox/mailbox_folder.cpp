#include "mailbox/mailbox_folder.h"

#include <cstdint>
#include <cstdio>

#include <sys/stat.h>
#include <algorithm>
#include <utility>

#include "core/account_tables.h"
#include "core/spool.h"
#include "platform/paths.h"

namespace {

// A base name is 14 digits of date and time, 1 to 3 digits of milliseconds
// without leading zeros, then '_'. Its key pads the milliseconds to three
// digits; any other name is its own key. Keys compare as plain strings.
std::string OrderKey(const std::string& name) {
  std::size_t underscore = name.find('_');
  if (underscore < 15 || underscore > 17) return name;
  for (std::size_t i = 0; i < underscore; ++i) {
    if (name[i] < '0' || name[i] > '9') return name;
  }
  return name.substr(0, 14) + std::string(17 - underscore, '0') + name.substr(14);
}

class FileSystemListings : public ListingSource {
 public:
  bool Stamp(const std::string& folder, platform::FolderStamp& stamp) override {
    return platform::ReadFolderStamp(folder, stamp);
  }
  long long NowNs() override { return platform::WallClockNs(); }
  std::vector<std::string> Names(const std::string& folder, bool& cacheable) override {
    bool looked_up = false;
    std::vector<std::string> names = platform::ListFiles(folder, "*.in", looked_up);
    std::erase_if(names, [](const std::string& name) { return name[0] == '.'; });
    SortMailboxNames(names);
    cacheable = !looked_up;
    return names;
  }
};

// Up to 64 folders, and at most 256 Ki names over all of them (some 20 MB).
FolderListingCache& Listings() {
  static FileSystemListings source;
  static FolderListingCache cache(source, 64, 256 * 1024);
  return cache;
}

// Every name in the mail folder, to find an account's folder as path
// resolution would (the folders are made in lower case, login names are
// upper case) without reading the whole mail folder, spool files and all,
// at every command.
class AllNames : public FileSystemListings {
 public:
  std::vector<std::string> Names(const std::string& folder, bool& cacheable) override {
    cacheable = true;  // only names count here, whatever their entries are
    return platform::ListNames(folder);
  }
};

FolderListingCache& MailFolderNames() {
  static AllNames source;
  static FolderListingCache cache(source, 4, 64 * 1024);
  return cache;
}

// What platform::ResolvePath("mail/" + name) gives: the entry of that name
// if there is one, else its case variant lowest in byte order, else the
// name as it is.
std::string AccountFolder(const std::string& login_name) {
  std::string mail = platform::ResolvePath(kSpoolFolder);
  SharedListing entries = MailFolderNames().Get(mail);
  const std::string* found = nullptr;
  for (const std::string& name : entries->names) {
    if (name == login_name) {
      found = &name;
      break;
    }
    if (found == nullptr && platform::EqualsIgnoreCase(name, login_name)) found = &name;  // names are sorted
  }
  return mail + "/" + (found != nullptr ? *found : login_name);
}

}  // namespace

bool MailboxNameLess(const std::string& a, const std::string& b) { return OrderKey(a) < OrderKey(b); }

void SortMailboxNames(std::vector<std::string>& names) {
  // Each key is made once, not at every comparison.
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  for (std::string& name : names) {
    std::string key = OrderKey(name);
    keyed.emplace_back(std::move(key), std::move(name));
  }
  std::sort(keyed.begin(), keyed.end());
  for (std::size_t i = 0; i < keyed.size(); ++i) names[i] = std::move(keyed[i].second);
}

long long StoredSize(const std::string& path) {
  struct stat st {};
  if (platform::FileFaultInjected("stat", path)) return 0;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

SharedListing ListMailboxNames(const std::string& login_name) {
  // A login name reaches a path only as one plain folder name.
  if (!IsPlainFolderName(login_name)) return std::make_shared<FolderListing>();
  return Listings().Get(AccountFolder(login_name));
}

std::vector<MailboxMessage> ListMailbox(const std::string& login_name, bool with_sizes) {
  SharedListing box = ListMailboxNames(login_name);
  std::vector<MailboxMessage> messages(box->names.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    messages[i].path = box->Path(i);
    if (with_sizes) messages[i].size = StoredSize(messages[i].path);
  }
  return messages;
}

bool MessagePath(const FolderListing& box, int n, std::string& path) {
  if (n < 1 || static_cast<std::size_t>(n) > box.names.size()) return false;
  path = box.Path(static_cast<std::size_t>(n - 1));
  return true;
}

std::string UniqueId(const std::string& file_name) {
  std::string base = file_name;
  if (base.size() > 3 && platform::EqualsIgnoreCase(base.substr(base.size() - 3), ".in")) base.resize(base.size() - 3);
  bool fits = !base.empty() && base.size() <= 70 && base.front() != '~';
  for (unsigned char c : base) fits = fits && c >= 0x21 && c <= 0x7E;
  if (fits) return base;
  // FNV-1a, 64 bits: the same on every run and every machine.
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : file_name) hash = (hash ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::string("~") + hex;
}

bool RemoveMailboxMessage(const std::string& path) {
  bool removed = platform::RemoveFile(path);
  Listings().Forget(platform::FolderOf(path));
  return removed;
}
