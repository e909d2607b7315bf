// Carrying out a send: read the attachments, build the message once, file
// one copy per recipient.
#include "cmcstore/send.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "cmcstore/letter.h"
#include "cmcstore/maildir.h"
#include "cmcstore/mime_text.h"
#include "platform/mail_date.h"
#include "platform/paths.h"

namespace cmcstore {
namespace {

CMC_return_code FromDisk(DiskResult r) {
  return r == DiskResult::Full ? CMC_E_DISK_FULL : r == DiskResult::Failed ? CMC_E_FAILURE : CMC_SUCCESS;
}

// Regular files only: a FIFO or device named as an attachment would block
// the gateway or never end. Opened without waiting, checked, then read.
CMC_return_code ReadAttachment(const char* name, std::string& bytes) {
  if (name == nullptr || *name == '\0') return CMC_E_ATTACHMENT_NOT_FOUND;
  // The gateway's paths use the original platform's '\'.
  const std::string path = platform::ResolvePath(name);
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return CMC_E_ATTACHMENT_OPEN_FAILURE;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return CMC_E_ATTACHMENT_OPEN_FAILURE;
  }
  char block[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return CMC_E_ATTACHMENT_READ_FAILURE;
    }
    if (n == 0) break;
    bytes.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return CMC_SUCCESS;
}

struct Recipient {
  std::string name;
  std::string address;
};

// The people to file for; entries flagged to be ignored and the
// originator roles are passed over.
CMC_return_code CollectRecipients(const CMC_recipient* list, std::vector<Recipient>& out) {
  if (list == nullptr) return CMC_E_INVALID_MESSAGE_PARAMETER;
  for (std::size_t i = 0;; ++i) {
    if (i == kMaxListLength) return CMC_E_TOO_MANY_RECIPIENTS;
    const CMC_recipient& r = list[i];
    bool take =
        (r.recip_flags & CMC_RECIP_IGNORE) == 0 && r.role != CMC_ROLE_ORIGINATOR && r.role != CMC_ROLE_AUTHORIZING_USER;
    if (take) {
      if (r.address == nullptr || !IsSafeMailboxName(r.address)) return CMC_E_RECIPIENT_NOT_FOUND;
      out.push_back({r.name ? r.name : "", r.address});
    }
    if (r.recip_flags & CMC_RECIP_LAST_ELEMENT) break;
  }
  return out.empty() ? CMC_E_INVALID_MESSAGE_PARAMETER : CMC_SUCCESS;
}

CMC_return_code CollectAttachments(const CMC_attachment* list, std::vector<LetterAttachment>& out) {
  if (list == nullptr) return CMC_SUCCESS;
  for (std::size_t i = 0;; ++i) {
    if (i == kMaxListLength) return CMC_E_TOO_MANY_FILES;
    const CMC_attachment& a = list[i];
    LetterAttachment part;
    part.fileName = PlainFileName(a.attach_title ? a.attach_title : "", "attachment-" + std::to_string(i + 1));
    CMC_return_code r = ReadAttachment(a.attach_filename, part.bytes);
    if (r != CMC_SUCCESS) return r;
    out.push_back(std::move(part));
    if (a.attach_flags & CMC_ATT_LAST_ELEMENT) break;
  }
  return CMC_SUCCESS;
}

// The host part of our Message-IDs: the host name when it can stand there.
std::string IdHost() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  std::string host = name;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return "localhost";
  }
  return host.empty() ? "localhost" : host;
}

}  // namespace

CMC_return_code SendMessage(const std::string& root, const CMC_message& message) {
  std::vector<Recipient> recipients;
  CMC_return_code r = CollectRecipients(message.recipients, recipients);
  if (r != CMC_SUCCESS) return r;
  Letter letter;
  letter.textNote = message.text_note ? message.text_note : "";
  r = CollectAttachments(message.attachments, letter.attachments);
  if (r != CMC_SUCCESS) return r;

  const std::string content = LetterContent(letter, UniqueToken());
  letter.attachments.clear();  // their bytes are in content now

  r = FromDisk(MakeFolder(root));
  if (r != CMC_SUCCESS) return r;
  const std::string date = platform::MailDate(std::time(nullptr), platform::DayDigits::Two);
  const std::string host = IdHost();
  Delivery delivery;
  for (const Recipient& to : recipients) {
    // Folder names match ignoring letter case, as everywhere in the server.
    const std::string maildir = platform::ResolvePath(root + "/" + to.address);
    r = FromDisk(MakeMaildir(maildir));
    if (r != CMC_SUCCESS) return r;
    LetterHeader header;
    header.date = date;
    header.messageId = UniqueToken() + "@" + host;
    header.toName = to.name;
    header.toAddress = to.address;
    if (message.subject) header.subject = message.subject;
    r = FromDisk(delivery.Write(maildir, LetterText(header, content)));
    if (r != CMC_SUCCESS) return r;
  }
  return FromDisk(delivery.Commit());
}

}  // namespace cmcstore
