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

// Routing runs in steps, each on its side of the window thread: the I/O
// stage reads the envelope and the settings; the window
// thread decides every recipient's way from the account tables; the I/O
// stage makes every copy (a second name of the spool's data file where
// possible) and the scratch envelope, without a flush; once the commit stage
// has made them durable, the spool files go, or the new envelope replaces
// the old one for the relay. All steps of one message run in order on its
// lane. A crash in between leaves the message as received, and the next
// start routes it again onto the same names.
class NewMailRouter : public PendingRouting, public std::enable_shared_from_this<NewMailRouter> {
 public:
  NewMailRouter(ServerContext& server, const std::string& base, std::function<void()> routed,
                std::function<void()> placed, std::string envelope)
      : server_(server),
        base_(base),
        dataFile_(base + ".in"),
        lane_(std::hash<std::string>{}(base)),
        routed_(std::move(routed)),
        placed_(std::move(placed)),
        stored_(std::move(envelope)) {}

  // `gated`: the copies wait for Proceed (the message is not yet durable).
  void Run(bool gated) {
    gated_ = gated;
    OnFileStage([](NewMailRouter& r) { r.Gather(); }, [](NewMailRouter& r) { r.Decide(); });
  }

  void Proceed(bool durable) override {
    gated_ = false;
    if (!durable) return Abandon();
    if (decided_) PlaceAll();
  }

 private:
  // One recipient's way, decided on the window thread, carried out on the
  // I/O stage in the order of the envelope.
  struct Step {
    enum Kind { CopyAll, Unreadable, Mailbox, Alias, Gateway } kind;
    std::string folder;                     // the copy-all folder; the account
    std::string line;                       // the recipient line, line end cut
    std::vector<MapiForwardEntry> gateway;  // the account's gateway entries
  };

  void Log(const std::string& text) { server_.LogMessage(text); }

  // `work` on this message's lane of the I/O stage, then `then` on the
  // window thread.
  void OnFileStage(void (*work)(NewMailRouter&), void (*then)(NewMailRouter&)) {
    auto self = shared_from_this();
    server_.RunFileWork(
        lane_, [self, work] { work(*self); }, [self, then] { then(*self); });
  }

  // Reception refused the message after all: nothing is placed, nobody is
  // told, and the spool's files are reception's to remove.
  void Abandon() {
    abandoned_ = true;
    placed_ = nullptr;
    routed_ = nullptr;
    Held().erase(base_);
  }

  // The end of routing, whichever way it went.
  void Done() {
    Placed();
    Held().erase(base_);
    if (routed_) std::exchange(routed_, nullptr)();
  }
  // The copies are in place (or never will be, this time).
  void Placed() {
    if (placed_) std::exchange(placed_, nullptr)();
  }

  // I/O stage: what the decisions need from files. (The alias file is read
  // only when a recipient turns out to be no account: most mail needs none.)
  void Gather() {
    mapiOn_ = ServerFlag("MapiEnabled", FlagCompare::Exact);
    allToOne_ = ServerFlag("AlltoOneForward", FlagCompare::Exact);
    allMailsTo_ = ReadServerSetting("AllMailsTo");
    if (stored_.empty()) {
      headerRead_ = ReadEnvelopeFile(HeaderPath(base_), header_);
    } else {
      header_ = ParseEnvelope(stored_);
      headerRead_ = true;
    }
  }

  // Window thread: every recipient's way, from the tables it alone holds.
  void Decide() {
    if (allToOne_) {
      if (IsPlainFolderName(allMailsTo_)) {
        steps_.push_back({Step::CopyAll, allMailsTo_, "", {}});
      } else {
        Log("AllMailsTo is not usable as a folder name, no copy made: " + allMailsTo_);
      }
    }
    if (headerRead_) {
      // A count that is missing or not a number is taken as 1, so that such
      // a message still reaches the relay.
      passCount_ = header_.count.value_or(1);
      scratch_ = Envelope{NextPassCount(passCount_), header_.stamp, header_.senderLine, {}};
      for (const std::string& line : header_.recipientLines) Recipient(line);
    }
    decided_ = true;
    if (!gated_ && !abandoned_) PlaceAll();
  }

  void PlaceAll() {
    OnFileStage([](NewMailRouter& r) { r.Place(); }, [](NewMailRouter& r) { r.PlacedAll(); });
  }

  // Reads the line as the SMTP relay check read it when it was received.
  void Recipient(const std::string& read) {
    RecipientLine address = ReadRecipientLine(read);
    const std::string& line = address.text;
    lastLine_ = line;
    if (!address.readable) {
      steps_.push_back({Step::Unreadable, "", line, {}});
      return;
    }
    if (address.user.empty() || address.host.empty()) {
      Log("邮件地址不合法, 被删除.");
      return;  // the remaining recipients are still served
    }
    if (!server_.IsServedHost(address.host)) {
      scratch_.recipientLines.push_back(EnvelopeLine(line));
      remote_ = true;
      return;
    }
    if (server_.FindUser(address.user) == nullptr) {
      steps_.push_back({Step::Alias, address.user, line, {}});
      return;
    }
    std::vector<MapiForwardEntry> gateway;
    if (mapiOn_) {
      for (const MapiForwardEntry& entry : server_.MapiForward()) {
        if (platform::EqualsIgnoreCase(entry.fromUser, address.user)) gateway.push_back(entry);
      }
    }
    steps_.push_back({gateway.empty() ? Step::Mailbox : Step::Gateway, address.user, line, std::move(gateway)});
  }

  // I/O stage: the copies, the gateway's queue file and the scratch envelope.
  void Place() {
    for (const Step& step : steps_) {
      switch (step.kind) {
        case Step::CopyAll:
          // A copy that cannot be made is kept in mail/unknown/ like any other.
          if (!PlaceCopy(step.folder)) {
            Log(Format("Could not copy mail to AllMailsTo folder %s (mail\\unknown\\%s)", step.folder, dataFile_));
            CopyToUnknown();
          }
          break;
        case Step::Unreadable:
          Log(Format("wrong reciepment format: %s (mail\\unknown\\%s)", step.line, dataFile_));
          CopyToUnknown();
          break;
        case Step::Mailbox: Deliver(step.folder, step.line); break;
        case Step::Alias: Alias(step.folder, step.line); break;
        case Step::Gateway:
          if (!QueueForMapi(step)) Deliver(step.folder, step.line);
          break;
      }
    }
    if (mapiFile_.IsOpen()) FinishMapiFile();
    if (!copyLost_ && remote_ && !WriteScratchEnvelope(base_, scratch_)) scratchLost_ = true;
    if (copyLost_ || scratchLost_) {
      // The message stays as received and is routed again: the queue file
      // would be written afresh then.
      if (forwardToMapi_) platform::RemoveFile(QueueFilePath());
      forwardToMapi_ = false;
      return;
    }
    if (remote_) written_.push_back(ScratchPath(base_));
  }

  // Window thread: the copies are in place; their flush follows.
  void PlacedAll() {
    if (copyLost_ || scratchLost_) {
      // Not even mail/unknown/ took a copy, or the relay's envelope could
      // not be written: keep the message as received (still count 1), so
      // the next start routes it again instead of losing it.
      Log("WARNING! Could not process NewMail");
      return Done();
    }
    Placed();
    server_.CommitWrites(written_, [self = shared_from_this()](bool durable) { self->Committed(durable); });
  }

  bool PlaceCopy(const std::string& folder) {
    std::string placed = PlaceInFolder(dataFile_, folder);
    if (placed.empty()) return false;
    written_.push_back(placed);
    return true;
  }
  void CopyToUnknown() {
    if (!PlaceCopy("unknown")) copyLost_ = true;
  }
  void Deliver(const std::string& folder, const std::string& line) {
    std::string placed = DeliverLocal(server_, dataFile_, folder, line);
    if (placed.empty())
      copyLost_ = true;
    else
      written_.push_back(placed);
  }

  // I/O stage; the alias file is read afresh for each alias recipient.
  void Alias(const std::string& user, const std::string& line) {
    std::vector<AliasEntry> aliases;
    if (!ReadAliasFile(aliases, [this](const std::string& text) { Log(text); })) {
      Log("Cant read forward.ctl! Mail marked as bad.");
      Deliver(user, line);
      return;
    }
    bool matched = false;
    for (const AliasEntry& entry : aliases) {
      if (!platform::EqualsIgnoreCase(entry.alias, user)) continue;
      matched = true;
      if (platform::MakeFolder(MailFolderPath(entry.target)) && PlaceCopy(entry.target)) {
        Log(Format("Mail forward: %s->%s", entry.alias, entry.target));
      } else {
        Log(Format("Could not send mail (read error): %s (mail\\unknown\\%s)\n", line, dataFile_));
        CopyToUnknown();
        Log(Format("Could not send %s", line));
      }
    }
    if (!matched) Deliver(user, line);
  }

  // False when no forward entry for the account could be queued (the queue
  // file cannot be opened): it then keeps its mailbox copy rather than
  // losing the message.
  bool QueueForMapi(const Step& step) {
    bool queued = false;
    for (const MapiForwardEntry& entry : step.gateway) {
      if (!mapiFile_.IsOpen() && !mapiFile_.Open(QueueFilePath(), platform::FileMode::Append)) continue;
      queued = mapiFile_.Write("X-CMC_TO:" + entry.mapiUser + ";" + entry.mapiAddress + ";\n") || queued;
      Log(Format("%s Queued for Mapi: %s", step.line, entry.mapiUser));
    }
    if (queued) mapiUsers_.push_back({step.folder, step.line});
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
    // the queue file is written they get one after all. Its flush is the
    // commit stage's, with the other copies.
    bool written = !mapiFile_.Failed();
    written = mapiFile_.Close() && written;
    if (!written) {
      platform::RemoveFile(QueueFilePath());
      Log("Could not write the Mapi queue file, mail kept in the mailbox: " + dataFile_);
      for (const auto& [user, line] : mapiUsers_) Deliver(user, line);
      return;
    }
    written_.push_back(QueueFilePath());
    forwardToMapi_ = true;
  }
  std::string QueueFilePath() const { return "cmcqueue/" + dataFile_; }

  // Window thread: the commit stage's answer for the copies.
  void Committed(bool durable) {
    durable_ = durable;
    // The gateway gets the queue file once it is on disk.
    if (durable && forwardToMapi_) server_.ForwardToMapi(dataFile_);
    // Nobody waits for this step: the client has its reply already.
    auto self = shared_from_this();
    server_.RunBackgroundFileWork(
        lane_, [self] { self->Settle(); }, [self] { self->Settled(); });
  }

  // I/O stage: the spool files go, or the relay's envelope takes over.
  void Settle() {
    std::string header = HeaderPath(base_);
    std::string scratch = ScratchPath(base_);
    if (!durable_) {
      platform::RemoveFile(scratch);
      // Routing again writes it afresh; meanwhile it is no one's to send.
      if (forwardToMapi_) platform::RemoveFile(QueueFilePath());
      Log("WARNING! Could not process NewMail");
      return;  // still count 1: the next start routes it again
    }
    if (!remote_) {
      platform::RemoveFile(header);
      platform::RemoveFile(DataPath(base_));
      return;
    }
    // The new envelope replaces the old one in one step: at no moment is
    // the message without a header file.
    renamed_ = platform::RenameOver(scratch, header);
    if (!renamed_) {
      platform::RemoveFile(scratch);
      Log("WARNING! Could not process NewMail");
    }
  }

  void Settled() {
    if (!renamed_) return Done();
    // The relay gets it only once the new name is durable, or a crash could
    // bring back count 1 and route a delivered message again.
    server_.CommitWrites({HeaderPath(base_)}, [self = shared_from_this()](bool durable) {
      if (!durable) self->Log("Could not make the relay envelope durable: " + self->base_);
      self->server_.QueueForRelay(RelayItem{self->base_, NextPassCount(self->passCount_), false});
      self->Done();
    });
  }

  ServerContext& server_;
  std::string base_;
  std::string dataFile_;
  std::uint64_t lane_;
  std::function<void()> routed_, placed_;
  std::string stored_;  // the envelope's bytes, when reception gave them
  bool gated_ = false, decided_ = false, abandoned_ = false;
  // Gathered on the I/O stage.
  bool mapiOn_ = false, allToOne_ = false, headerRead_ = false;
  std::string allMailsTo_;
  Envelope header_;
  // Decided on the window thread.
  std::vector<Step> steps_;
  Envelope scratch_;  // the relay envelope being built
  std::string lastLine_;
  std::int32_t passCount_ = 1;
  bool remote_ = false;
  // Done on the I/O stage.
  platform::TextFile mapiFile_;
  std::vector<std::string> written_;                            // copies and files the routing relies on
  std::vector<std::pair<std::string, std::string>> mapiUsers_;  // account and recipient line
  bool copyLost_ = false, scratchLost_ = false, forwardToMapi_ = false;
  bool durable_ = false, renamed_ = false;
};

}  // namespace

void ProcessNewMail(ServerContext& server, const std::string& base, std::function<void()> routed,
                    std::function<void()> placed, std::string envelope) {
  // Routing is asynchronous (the I/O and commit stages answer later): until
  // it is done, no second routing of the same message may start.
  Held().insert(base);
  std::make_shared<NewMailRouter>(server, base, std::move(routed), std::move(placed), std::move(envelope))->Run(false);
}

std::shared_ptr<PendingRouting> PrepareNewMail(ServerContext& server, const std::string& base,
                                               std::function<void()> routed, std::function<void()> placed,
                                               std::string envelope) {
  Held().insert(base);
  auto router =
      std::make_shared<NewMailRouter>(server, base, std::move(routed), std::move(placed), std::move(envelope));
  router->Run(true);
  return router;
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
