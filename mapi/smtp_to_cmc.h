// The conversion of one MAPI queue file (cmcqueue/<name>) into a CMC message:
// its recipients from the routing lines, the subject and a text note from
// the message, base64 parts written out as attachment files, then one send.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mapi/cmc.h"
#include "mapi/cmc_parse.h"
#include "platform/text_file.h"

// The send of the CMC library (or of a test's stand-in).
using CmcSendFn = std::function<CMC_return_code(CMC_message* message)>;

// ConvertAndSend's own results besides the library's codes.
inline constexpr CMC_return_code kCmcNoCurrentFolder = 200;
inline constexpr CMC_return_code kCmcQueueFileUnreadable = 300;
// A queue file that names no recipient is not sent at all.
inline constexpr CMC_return_code kCmcNoRecipients = CMC_E_INVALID_MESSAGE_PARAMETER;

class SmtpToCmcConverter {
 public:
  explicit SmtpToCmcConverter(CmcSendFn send) : send_(std::move(send)) {}

  // 0 when the send succeeded; 200 when the current folder cannot be
  // obtained; 300 when the queue file cannot be opened; otherwise the
  // send's code. The attachment files are gone afterwards.
  CMC_return_code ConvertAndSend(const std::string& name);

 private:
  struct AttachmentFile {
    std::string title, path;
    bool created = false;  // this call made the file, so it removes it
  };

  void ReadRoutingLines();
  std::string ReadHeaderLines();
  void ReadNote(const MessageHeaders& headers);
  void ReadAttachments(const std::string& boundary);
  // Creates a file of the queue folder that did not exist, under the plain
  // form of the name or a numbered variant of it.
  int CreateAttachmentFile(const PartHeaders& part, AttachmentFile& file);
  CMC_return_code Send(const std::string& name, const MessageHeaders& headers);
  void RemoveAttachmentFiles();

  CmcSendFn send_;
  platform::TextFile queue_;
  std::string queueFolder_;
  std::vector<CmcRoute> routes_;
  std::string note_;
  std::vector<AttachmentFile> files_;
  bool lastPartBase64_ = false;
};
