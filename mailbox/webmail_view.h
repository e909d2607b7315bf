// The reading view of WebMail: a message's header fields and text decoded
// and escaped, its attachments as download links, and the downloads. Both
// run as mail fetching jobs, off the window thread, because they parse the
// message file.
#pragma once

#include <optional>
#include <string>

#include "mailbox/mail_fetch.h"
#include "platform/message_tag.h"

struct ViewRequest {
  std::string linkUser;     // the user name in links, lower case
  std::string account;      // the account name as stored, for the tokens
  std::string number;       // the message number as the path gives it
  std::string messagePath;  // the stored message file
  std::optional<platform::TagKey> key;  // none: the links carry no token
};

// The whole response of the view page.
FetchJob ViewPageJob(ViewRequest request);

// The whole response of a download of the part at `part_path`, whose token
// the caller has checked.
FetchJob PartDownloadJob(std::string message_path, std::string part_path);
