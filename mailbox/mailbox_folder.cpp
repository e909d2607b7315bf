#include "mailbox/mailbox_folder.h"

#include <algorithm>
#include <sys/stat.h>

#include "platform/paths.h"
#include "core/account_tables.h"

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

}  // namespace

bool MailboxNameLess(const std::string& a, const std::string& b) { return OrderKey(a) < OrderKey(b); }

long long StoredSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

std::vector<MailboxMessage> ListMailbox(const std::string& login_name, bool with_sizes) {
  std::vector<MailboxMessage> messages;
  // A login name reaches a path only as one plain folder name.
  if (!IsPlainFolderName(login_name)) return messages;
  std::string folder = platform::ResolvePath("mail/" + login_name);
  std::vector<std::string> names = platform::ListFiles(folder, "*.in");
  std::sort(names.begin(), names.end(), MailboxNameLess);
  for (const std::string& name : names) {
    if (name[0] == '.') continue;
    MailboxMessage message;
    message.path = folder + "/" + name;
    if (with_sizes) message.size = StoredSize(message.path);
    messages.push_back(std::move(message));
  }
  return messages;
}
