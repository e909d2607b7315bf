// The SMTP-to-CMC conversion of one queue file: reading it in order, the
// attachment files, and the CMC records handed to the send.
#include "mapi/smtp_to_cmc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/base64_stream.h"

namespace {

// Routing lines are read 254 characters at a time, as they always were;
// the rest of a longer line is a piece without delimiters and is skipped.
constexpr std::size_t kRoutingLineChars = 254;
// Message lines are read whole: a long line read in pieces could put a
// piece that looks like the empty line or the end-of-data line.
constexpr std::size_t kWholeLine = std::string::npos;
// Of a header block, or of one part's headers, this much is searched; the
// rest is read past. Far more than the 1023 and 511 characters of old: a
// modern header block is several kilobytes before its Subject.
constexpr std::size_t kHeaderKeep = 64 * 1024;
// Numbered variants tried for an attachment name already taken.
constexpr int kNameVariants = 100;

bool IsEmptyLine(const std::string& line) { return line.starts_with("\r\n"); }

std::string CurrentFolder() {
  std::string buffer(PATH_MAX, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return {};
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

void AppendHeaderLine(std::string& joined, const std::string& line) {
  if (joined.size() < kHeaderKeep) joined.append(line, 0, kHeaderKeep - joined.size());
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The CMC 1.0 attachment type: handed over unchanged.
char kAttachType[] = "? ? ? ? ? ?";

}  // namespace

CMC_return_code SmtpToCmcConverter::ConvertAndSend(const std::string& name) {
  std::string cwd = CurrentFolder();
  if (cwd.empty()) return kCmcNoCurrentFolder;
  queueFolder_ = cwd + "/cmcqueue/";
  if (!queue_.OpenAsGiven(queueFolder_ + name, platform::FileMode::Read)) return kCmcQueueFileUnreadable;
  routes_.clear();
  note_.clear();
  files_.clear();
  lastPartBase64_ = false;

  ReadRoutingLines();
  if (routes_.empty()) {
    queue_.Close();
    return kCmcNoRecipients;
  }
  MessageHeaders headers = ParseHeaderBlock(ReadHeaderLines());
  ReadNote(headers);
  if (headers.multipart) ReadAttachments(headers.boundary);
  CMC_return_code result = Send(name, headers);
  queue_.Close();
  RemoveAttachmentFiles();
  return result;
}

void SmtpToCmcConverter::ReadRoutingLines() {
  std::string line;
  while (queue_.ReadLine(line, kRoutingLineChars)) {
    if (line == "X-CMCEND\n") return;
    if (routes_.size() >= static_cast<std::size_t>(kMaxCmcRecipients)) continue;
    if (std::optional<CmcRoute> route = ParseRoutingLine(line)) routes_.push_back(std::move(*route));
  }
}

std::string SmtpToCmcConverter::ReadHeaderLines() {
  std::string joined, line;
  while (queue_.ReadLine(line, kWholeLine) && !IsEmptyLine(line)) AppendHeaderLine(joined, line);
  return joined;
}

void SmtpToCmcConverter::ReadNote(const MessageHeaders& headers) {
  note_ = "(SMTP2MAPI Forwarder) \r\nFrom : " + headers.sender.value_or("") + "\r\n\r\n";
  std::string line;
  if (!headers.multipart) {
    while (queue_.ReadLine(line, kWholeLine) && !line.starts_with(".\r\n")) note_ += line;
    return;
  }
  // The preamble, then the first part's headers; its body is the note.
  while (queue_.ReadLine(line, kWholeLine) && !IsBoundaryLine(line, headers.boundary)) {
  }
  ReadHeaderLines();
  while (queue_.ReadLine(line, kWholeLine) && !IsBoundaryLine(line, headers.boundary)) note_ += line;
}

void SmtpToCmcConverter::ReadAttachments(const std::string& boundary) {
  std::string line;
  for (;;) {
    // A part's headers; an empty read is the end of the file.
    std::string joined;
    bool read = false;
    while (queue_.ReadLine(line, kWholeLine)) {
      read = true;
      if (IsEmptyLine(line)) break;
      AppendHeaderLine(joined, line);
    }
    if (!read) return;
    PartHeaders part = ParsePartHeaders(joined);
    if (!part.Counts()) continue;
    lastPartBase64_ = part.IsBase64();

    // Past the sixteenth file, parts still count for the flag above but
    // are written nowhere.
    int fd = -1;
    if (files_.size() < static_cast<std::size_t>(kMaxCmcAttachments)) {
      AttachmentFile file;
      fd = CreateAttachmentFile(part, file);
      if (!file.path.empty()) files_.push_back(std::move(file));
    }
    if (lastPartBase64_) {
      Base64Stream decoder;
      std::string bytes;
      bool writing = fd >= 0;
      while (queue_.ReadLine(line, kWholeLine) && !IsBoundaryLine(line, boundary)) {
        decoder.Feed(line, bytes);
        if (bytes.size() >= 64 * 1024) {
          writing = writing && WriteAll(fd, bytes);
          bytes.clear();
        }
      }
      decoder.Finish(bytes);
      if (writing) WriteAll(fd, bytes);
    }
    if (fd >= 0) ::close(fd);
  }
}

int SmtpToCmcConverter::CreateAttachmentFile(const PartHeaders& part, AttachmentFile& file) {
  int count = static_cast<int>(files_.size()) + 1;
  std::string wanted;
  if (part.name && !part.name->empty()) {
    wanted = *part.name;
  } else if (part.fileName) {
    wanted = *part.fileName;
  }
  const std::string plain = PlainAttachmentName(wanted, count);
  // Never over an existing file: the queue file itself, another part of
  // this message named alike, or any other file of the folder.
  for (int n = 1; n <= kNameVariants; ++n) {
    std::string title = n == 1 ? plain : NumberedName(plain, n);
    std::string path = queueFolder_ + title;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      file = AttachmentFile{title, path, true};
      return fd;
    }
    if (errno == EEXIST) continue;
    // Not creatable (the disk, the folder): it keeps its place in the
    // list and the library decides what an absent file means.
    file = AttachmentFile{title, path, false};
    return -1;
  }
  // Every name taken: the part is left out rather than pointing the
  // library at a file that belongs to something else.
  return -1;
}

CMC_return_code SmtpToCmcConverter::Send(const std::string& name, const MessageHeaders& headers) {
  std::vector<CMC_recipient> recipients;
  for (CmcRoute& route : routes_) {
    recipients.push_back(
        CMC_recipient{route.mapiUser.data(), CMC_TYPE_INDIVIDUAL, route.mapiAddress.data(), CMC_ROLE_TO, 0, nullptr});
  }
  recipients.back().recip_flags = CMC_RECIP_LAST_ELEMENT;

  std::vector<CMC_attachment> attachments;
  std::string queueTitle = name, queuePath = queueFolder_ + name;
  if (headers.multipart) {
    if (!files_.empty() && lastPartBase64_) {
      for (AttachmentFile& file : files_) {
        attachments.push_back(CMC_attachment{file.title.data(), kAttachType, file.path.data(), 0, nullptr});
      }
    } else {
      // The written files cannot stand for the message: it goes whole.
      attachments.push_back(CMC_attachment{queueTitle.data(), kAttachType, queuePath.data(), 0, nullptr});
    }
    attachments.back().attach_flags = CMC_ATT_LAST_ELEMENT;
  }

  std::string subject = headers.subject.value_or("");
  // The time sent is handed over unset (zero).
  CMC_message message{};
  message.subject = headers.subject ? subject.data() : nullptr;
  message.text_note = note_.data();
  message.recipients = recipients.data();
  message.attachments = attachments.empty() ? nullptr : attachments.data();
  return send_(&message);
}

void SmtpToCmcConverter::RemoveAttachmentFiles() {
  for (const AttachmentFile& file : files_) {
    if (file.created) ::unlink(file.path.c_str());
  }
  files_.clear();
}
