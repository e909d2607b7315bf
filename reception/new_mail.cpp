// Routing of one received message, recipient line by recipient line: local
// mailboxes, aliases, mail/unknown/, the MAPI queue, and the relay for the
// rest. Every copy is made durable before the spool files go.
#include "reception/new_mail.h"

#include <cstdio>
#include <vector>

#include "core/settings.h"
#include "platform/ascii.h"
#include "platform/paths.h"
#include "platform/text_file.h"
#include "reception/accounts.h"
#include "reception/mail_store.h"
#include "reception/smtp_parse.h"

namespace {

std::string Format(const char* format, const std::string& a, const std::string& b = "") {
  std::vector<char> buf(a.size() + b.size() + 128);
  std::snprintf(buf.data(), buf.size(), format, a.c_str(), b.c_str());
  return buf.data();
}

// The count in line 1 of a header file: its leading number, or 1 when it has
// none, so that such a message still reaches the relay.
int PassCount(const std::string& text) {
  std::int32_t count = 1;
  return platform::LeadingNumber(text, count) ? count : 1;
}

class NewMailRouter {
 public:
  NewMailRouter(ServerContext& server, const std::string& base)
      : server_(server), base_(base), dataFile_(base + ".in") {}

  void Run() {
    bool mapiOn = ServerFlag("MapiEnabled", FlagCompare::Exact);
    bool allToOne = ServerFlag("AlltoOneForward", FlagCompare::Exact);
    std::string allMailsTo = ReadServerSetting("AllMailsTo");
    mapiOn_ = mapiOn;

    if (allToOne) {
      if (IsPlainFolderName(allMailsTo)) {
        // A copy that cannot be made is kept in mail/unknown/ like any other.
        if (!platform::CopyFileReplace(SpoolPath(dataFile_), SpoolPath(allMailsTo + "/" + dataFile_))) {
          server_.LogMessage(Format("Could not copy mail to AllMailsTo folder %s (mail\\unknown\\%s)", allMailsTo,
                                    dataFile_));
          CopyToUnknown();
        }
      } else {
        server_.LogMessage("AllMailsTo is not usable as a folder name, no copy made: " + allMailsTo);
      }
    }

    platform::TextFile header;
    if (!header.Open(SpoolPath(base_ + ".mhd"), platform::FileMode::ReadWrite)) return;
    if (!scratch_.Open(SpoolPath(base_ + ".tmp"), platform::FileMode::Write)) {
      server_.LogMessage("WARNING! Could not process NewMail");
      return;
    }
    std::string line;
    int number = 0;
    while (header.ReadLine(line) && !header.AtEof()) {
      ++number;
      if (number == 1) {
        std::string count = line.size() >= 2 ? line.substr(0, line.size() - 2) : "";
        passCount_ = PassCount(count);
        scratch_.Write(std::to_string(passCount_ + 1) + "\r\n");
      } else if (number <= 3) {
        scratch_.Write(line);  // reception stamp and sender line
      } else {
        Recipient(line);
      }
    }
    header.Close();
    if (mapiFile_.IsOpen()) FinishMapiFile();
    Finish();
  }

 private:
  void Log(const std::string& text) { server_.LogMessage(text); }

  void CopyToUnknown() {
    if (!platform::CopyFileReplace(SpoolPath(dataFile_), SpoolPath("unknown/" + dataFile_))) copyLost_ = true;
  }
  void Deliver(const std::string& folder, const std::string& line) {
    if (!DeliverLocal(server_, dataFile_, folder, line)) copyLost_ = true;
  }

  // Reads the line as the SMTP relay check read it when it was received.
  void Recipient(const std::string& read) {
    RecipientLine address = ReadRecipientLine(read);
    const std::string& line = address.text;
    const std::string& user = address.user;
    const std::string& host = address.host;
    lastLine_ = line;
    if (!address.readable) {
      Log(Format("wrong reciepment format: %s (mail\\unknown\\%s)", line, dataFile_));
      CopyToUnknown();
      return;
    }
    if (user.empty() || host.empty()) {
      Log("邮件地址不合法, 被删除.");
      return;  // the remaining recipients are still served
    }
    if (!server_.IsServedHost(host)) {
      scratch_.Write(line + "\r\n");
      remote_ = true;
      return;
    }
    if (server_.FindUser(user) != nullptr) {
      if (!mapiOn_ || !QueueForMapi(user, line)) Deliver(user, line);
      return;
    }
    Alias(user, line);
  }

  void Alias(const std::string& user, const std::string& line) {
    std::vector<AliasEntry> entries;
    if (!ReadAliasFile(entries, [this](const std::string& text) { Log(text); })) {
      Log("Cant read forward.ctl! Mail marked as bad.");
      Deliver(user, line);
      return;
    }
    bool matched = false;
    for (const AliasEntry& entry : entries) {
      if (!platform::EqualsIgnoreCase(entry.alias, user)) continue;
      matched = true;
      if (platform::MakeFolder(SpoolPath(entry.target)) &&
          platform::CopyFileReplace(SpoolPath(dataFile_), SpoolPath(entry.target + "/" + dataFile_))) {
        Log(Format("Mail forward: %s->%s", entry.alias, entry.target));
      } else {
        Log(Format("Could not send mail (read error): %s (mail\\unknown\\%s)\n", line, dataFile_));
        CopyToUnknown();
        Log(Format("Could not send %s", line));
      }
    }
    if (!matched) Deliver(user, line);
  }

  // False when no forward entry for the account could be queued (none
  // names it, or the queue file cannot be opened): it then keeps its
  // mailbox copy rather than losing the message.
  bool QueueForMapi(const std::string& user, const std::string& line) {
    bool queued = false;
    for (const MapiForwardEntry& entry : server_.MapiForward()) {
      if (!platform::EqualsIgnoreCase(entry.localUser, user)) continue;
      if (!mapiFile_.IsOpen() && !mapiFile_.Open("cmcqueue/" + dataFile_, platform::FileMode::Append)) continue;
      queued = mapiFile_.Write("X-CMC_TO:" + entry.mapiUser + ";" + entry.mapiAddress + ";\n") || queued;
      Log(Format("%s Queued for Mapi: %s", line, entry.mapiUser));
    }
    if (queued) mapiUsers_.push_back({user, line});
    return queued;
  }

  void FinishMapiFile() {
    mapiFile_.Write("X-CMCEND\n");
    platform::TextFile data;
    if (data.Open(SpoolPath(dataFile_), platform::FileMode::Read)) {
      std::string line;
      while (data.ReadLine(line)) mapiFile_.Write(line);
    } else {
      Log(Format("Could not forward to mapi (read error): %s (mail\\unknown\\%s)\n", lastLine_, dataFile_));
      CopyToUnknown();
      Log(Format("Could not forward to mapi %s", lastLine_));
    }
    // The accounts served through the gateway got no mailbox copy: unless
    // the queue file is on disk they get one after all.
    bool durable = !mapiFile_.Failed() && mapiFile_.Sync();
    durable = mapiFile_.Close() && durable && platform::SyncFolder("cmcqueue");
    if (!durable) {
      platform::RemoveFile("cmcqueue/" + dataFile_);
      Log("Could not write the Mapi queue file, mail kept in the mailbox: " + dataFile_);
      for (const auto& [user, line] : mapiUsers_) Deliver(user, line);
      return;
    }
    server_.ForwardToMapi(dataFile_);
  }

  void Finish() {
    std::string header = SpoolPath(base_ + ".mhd");
    std::string scratch = SpoolPath(base_ + ".tmp");
    bool scratchDurable = scratch_.Sync();
    scratchDurable = scratch_.Close() && scratchDurable;
    if (copyLost_) {
      // Not even mail/unknown/ took a copy: keep the message as received,
      // so the next start routes it again instead of losing it.
      platform::RemoveFile(scratch);
      Log("WARNING! Could not process NewMail");
      return;
    }
    if (!remote_) {
      platform::RemoveFile(header);
      platform::RemoveFile(SpoolPath(dataFile_));
      platform::RemoveFile(scratch);
      return;
    }
    // The new envelope replaces the old one in one step: at no moment is
    // the message without a header file.
    if (!scratchDurable || !platform::RenameReplace(scratch, header)) {
      platform::RemoveFile(scratch);
      Log("WARNING! Could not process NewMail");
      return;  // still count 1: the next start routes it again
    }
    server_.QueueForRelay(RelayItem{base_, passCount_ + 1, false});
  }

  ServerContext& server_;
  std::string base_;
  std::string dataFile_;
  platform::TextFile scratch_;
  platform::TextFile mapiFile_;
  std::string lastLine_;
  std::vector<std::pair<std::string, std::string>> mapiUsers_;  // account and recipient line
  int passCount_ = 1;
  bool remote_ = false;
  bool mapiOn_ = false;
  bool copyLost_ = false;
};

}  // namespace

void ProcessNewMail(ServerContext& server, const std::string& base) { NewMailRouter(server, base).Run(); }

bool DeliverLocal(ServerContext& server, const std::string& dataFile, const std::string& folder,
                  const std::string& line) {
  // A name from an address becomes a path component only when it is one
  // plain folder name; anything else is unrouted.
  if (IsPlainFolderName(folder) &&
      platform::CopyFileReplace(SpoolPath(dataFile), SpoolPath(folder + "/" + dataFile))) {
    server.LogMessage(Format("Mail send to: %s", line));
    return true;
  }
  server.LogMessage(Format("Could not send mail (read error): %s (mail\\unknown\\%s)\n", line, dataFile));
  bool kept = platform::CopyFileReplace(SpoolPath(dataFile), SpoolPath("unknown/" + dataFile));
  server.LogMessage(Format("Could not send %s", line));
  return kept;
}
