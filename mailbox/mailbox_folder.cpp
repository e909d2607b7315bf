#include "mailbox/mailbox_folder.h"

#include <sys/stat.h>

#include "platform/paths.h"
#include "reception/accounts.h"

long long StoredSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

std::vector<MailboxMessage> ListMailbox(const std::string& login_name, bool with_sizes) {
  std::vector<MailboxMessage> messages;
  // A login name reaches a path only as one plain folder name.
  if (!IsPlainFolderName(login_name)) return messages;
  std::string folder = platform::ResolvePath("mail/" + login_name);
  for (const std::string& name : platform::ListFiles(folder, "*.in")) {
    if (name[0] == '.') continue;
    MailboxMessage message;
    message.path = folder + "/" + name;
    if (with_sizes) message.size = StoredSize(message.path);
    messages.push_back(std::move(message));
  }
  return messages;
}
