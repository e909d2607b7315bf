// Routing of one received message, recipient line by recipient line: local
// mailboxes, aliases, mail/unknown/, the MAPI queue, and the relay for the
// rest. Every copy is made durable before the spool files go.
#include "reception/new_mail.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "core/spool.h"
#include "platform/ascii.h"
#include "platform/paths.h"
#include "platform/text_file.h"
#include "reception/accounts.h"
#include "reception/mail_store.h"

namespace {

// Base names of the messages held for or in routing. Window thread only,
// like all of reception.
std::set<std::string>& Held() {
  static std::set<std::string> held;
  return held;
}

std::string Format(const char* format, const std::string& a, const std::string& b = "") {
  std::vector<char> buf(a.size() + b.size() + 128);
  std::snprintf(buf.data(), buf.size(), format, a.c_str(), b.c_str());
  return buf.data();
}

// Routing runs in two steps on the window thread: every copy is made (as a
// second name of the spool's data file where possible) and the scratch
// envelope written, without a flush; once the commit stage has made them
// durable, the spool files go, or the new envelope replaces the old one for
// the relay. A crash in between leaves the message as received, and the
// next start routes it again onto the same names.
class NewMailRouter : public std::enable_shared_from_this<NewMailRouter> {
 public:
  NewMailRouter(ServerContext& server, const std::string& base, std::function<void()> routed)
      : server_(server), base_(base), dataFile_(base + ".in"), routed_(std::move(routed)) {}

  void Run() {
    bool mapiOn = ServerFlag("MapiEnabled", FlagCompare::Exact);
    bool allToOne = ServerFlag("AlltoOneForward", FlagCompare::Exact);
    std::string allMailsTo = ReadServerSetting("AllMailsTo");
    mapiOn_ = mapiOn;

    if (allToOne) {
      if (IsPlainFolderName(allMailsTo)) {
        // A copy that cannot be made is kept in mail/unknown/ like any other.
        if (!Place(allMailsTo)) {
          server_.LogMessage(Format("Could not copy mail to AllMailsTo folder %s (mail\\unknown\\%s)", allMailsTo,
                                    dataFile_));
          CopyToUnknown();
        }
      } else {
        server_.LogMessage("AllMailsTo is not usable as a folder name, no copy made: " + allMailsTo);
      }
    }

    Envelope header;
    if (!ReadEnvelopeFile(HeaderPath(base_), header)) return Done();
    // A count that is missing or not a number is taken as 1, so that such
    // a message still reaches the relay.
    passCount_ = header.count.value_or(1);
    scratch_ = Envelope{NextPassCount(passCount_), header.stamp, header.senderLine, {}};
    for (const std::string& line : header.recipientLines) Recipient(line);
    if (mapiFile_.IsOpen()) FinishMapiFile();
    if (copyLost_) {
      // Not even mail/unknown/ took a copy: keep the message as received,
      // so the next start routes it again instead of losing it.
      Log("WARNING! Could not process NewMail");
      return Done();
    }
    if (remote_ && !WriteScratchEnvelope(base_, scratch_)) {
      Log("WARNING! Could not process NewMail");
      return Done();  // still count 1: the next start routes it again
    }
    if (remote_) written_.push_back(ScratchPath(base_));
    server_.CommitWrites(written_, [self = shared_from_this()](bool durable) { self->Committed(durable); });
  }

 private:
  void Log(const std::string& text) { server_.LogMessage(text); }
  // The end of routing, whichever way it went.
  void Done() {
    Held().erase(base_);
    if (routed_) std::exchange(routed_, nullptr)();
  }

  bool Place(const std::string& folder) {
    std::string placed = PlaceInFolder(dataFile_, folder);
    if (placed.empty()) return false;
    written_.push_back(placed);
    return true;
  }
  void CopyToUnknown() {
    if (!Place("unknown")) copyLost_ = true;
  }
  void Deliver(const std::string& folder, const std::string& line) {
    std::string placed = DeliverLocal(server_, dataFile_, folder, line);
    if (placed.empty()) copyLost_ = true;
    else written_.push_back(placed);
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
      scratch_.recipientLines.push_back(EnvelopeLine(line));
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
      if (platform::MakeFolder(MailFolderPath(entry.target)) && Place(entry.target)) {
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
      if (!platform::EqualsIgnoreCase(entry.fromUser, user)) continue;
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
    if (data.Open(DataPath(base_), platform::FileMode::Read)) {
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

  void Committed(bool durable) {
    std::string header = HeaderPath(base_);
    std::string scratch = ScratchPath(base_);
    if (!durable) {
      platform::RemoveFile(scratch);
      Log("WARNING! Could not process NewMail");
      return Done();  // still count 1: the next start routes it again
    }
    if (!remote_) {
      platform::RemoveFile(header);
      platform::RemoveFile(DataPath(base_));
      return Done();
    }
    // The new envelope replaces the old one in one step: at no moment is
    // the message without a header file. The relay gets it only once the
    // new name is durable, or a crash could bring back count 1 and route
    // a delivered message again.
    if (!platform::RenameOver(scratch, header)) {
      platform::RemoveFile(scratch);
      Log("WARNING! Could not process NewMail");
      return Done();
    }
    server_.CommitWrites({header}, [self = shared_from_this()](bool renamed) {
      if (!renamed) self->Log("Could not make the relay envelope durable: " + self->base_);
      self->server_.QueueForRelay(RelayItem{self->base_, NextPassCount(self->passCount_), false});
      self->Done();
    });
  }

  ServerContext& server_;
  std::string base_;
  std::string dataFile_;
  std::function<void()> routed_;
  Envelope scratch_;  // the relay envelope being built
  platform::TextFile mapiFile_;
  std::string lastLine_;
  std::vector<std::string> written_;  // copies and files the routing relies on
  std::vector<std::pair<std::string, std::string>> mapiUsers_;  // account and recipient line
  std::int32_t passCount_ = 1;
  bool remote_ = false;
  bool mapiOn_ = false;
  bool copyLost_ = false;
};

}  // namespace

void ProcessNewMail(ServerContext& server, const std::string& base, std::function<void()> routed) {
  // Routing is asynchronous (the commit stage answers later): until it is
  // done, no second routing of the same message may start.
  Held().insert(base);
  std::make_shared<NewMailRouter>(server, base, std::move(routed))->Run();
}

std::string PlaceInFolder(const std::string& dataFile, const std::string& folder) {
  const std::string base = dataFile.substr(0, dataFile.size() - 3);  // without ".in"
  for (int n = 0; n < 1000; ++n) {
    std::string name = n == 0 ? dataFile : base + "_" + std::to_string(n) + ".in";  // sorts after it
    std::string target = MailFolderPath(folder) + "/" + name;
    switch (platform::PlaceSecondName(SpoolPath(dataFile), target)) {
      case platform::NamePlacement::Placed: return target;
      case platform::NamePlacement::Failed: return "";
      case platform::NamePlacement::Taken: break;  // another message's: never replaced
    }
  }
  return "";
}

void HoldForRouting(const std::string& base) { Held().insert(base); }

void ReleaseHold(const std::string& base) { Held().erase(base); }

bool RouteSpooledMail(ServerContext& server, const std::string& base) {
  if (Held().contains(base)) return false;
  ProcessNewMail(server, base);
  return true;
}

std::string DeliverLocal(ServerContext& server, const std::string& dataFile, const std::string& folder,
                         const std::string& line) {
  // A name from an address becomes a path component only when it is one
  // plain folder name; anything else is unrouted.
  std::string mailbox = IsPlainFolderName(folder) ? PlaceInFolder(dataFile, folder) : std::string();
  if (!mailbox.empty()) {
    server.LogMessage(Format("Mail send to: %s", line));
    return mailbox;
  }
  server.LogMessage(Format("Could not send mail (read error): %s (mail\\unknown\\%s)\n", line, dataFile));
  std::string unknown = PlaceInFolder(dataFile, "unknown");
  server.LogMessage(Format("Could not send %s", line));
  return unknown;
}
