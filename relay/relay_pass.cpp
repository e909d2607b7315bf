#include "relay/relay_pass.h"

#include <algorithm>
#include <vector>

#include "core/line_end.h"
#include "core/log.h"
#include "core/spool.h"
#include "platform/ascii.h"
#include "platform/mail_date.h"
#include "platform/paths.h"
#include "platform/text_file.h"
#include "relay/delivery_report.h"

namespace {

// Routing hands a message to the relay with the count one more than
// reception's 1: that is its first pass.
constexpr std::int32_t kFirstPassCount = 2;

// A message whose exchanger had no free connection is due again when the
// exchanger has room (the relay wakes it), at the latest after this: the
// workers meanwhile take other mail.
constexpr std::chrono::seconds kWaitForConnection{5};

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class RelayPass {
 public:
  RelayPass(ServerContext& server, const RelayItem& item, const DeliverFunction& deliver, const PassSettings& settings)
      : server_(server),
        item_(item),
        deliver_(deliver),
        settings_(settings),
        header_(HeaderPath(item.name)),
        data_(DataPath(item.name)),
        scratchPath_(ScratchPath(item.name)) {}

  PassOutcome Run() {
    PassOutcome kept{false, settings_.interval(FailedPasses(item_.tries))};
    Envelope header;
    if (!ReadEnvelopeFile(header_, header)) {
      Log("cannot open the mail header file; kept for the next pass");
      return kept;
    }
    // Raw: the envelope's bytes come in their stored form.
    if (!scratch_.OpenAsGiven(scratchPath_, platform::FileMode::Write, true)) {
      Log("cannot create the scratch file; kept for the next pass");
      return kept;
    }
    std::string stamp = header.stamp;
    StripLineEnd(stamp);
    received_ = ParseReceptionStamp(stamp);
    senderLine_ = header.senderLine;
    StripLineEnd(senderLine_);
    // Without a number in line 1 the count of the queue entry goes on.
    head_ = Envelope{header.count.value_or(item_.tries), header.stamp, header.senderLine, {}};
    signature_ = Signature();
    std::vector<RecipientLine> recipients;
    for (const std::string& line : header.recipientLines) {
      RecipientLine recipient = ReadRelayRecipientLine(line);
      if (recipient.readable) {
        recipients.push_back(std::move(recipient));
      } else {
        Unreadable(recipient.text);
      }
    }
    DeliverAll(recipients);
    return Finish(kept);
  }

 private:
  void Log(const std::string& text) { server_.LogMessage("Relay " + item_.name + ": " + text); }

  // The stored signature, or a new one before the first pass: made once,
  // so that every retry sends the same bytes.
  std::string Signature() {
    std::string field;
    if (ReadSignatureFile(item_.name, field)) return field;
    if (!settings_.signing || item_.tries > kFirstPassCount) return "";
    field = SignStoredMessage(*settings_.signing, data_, [this](const std::string& text) { Log(text); });
    if (!field.empty() && !WriteSignatureFile(item_.name, field)) {
      Log("could not store the DKIM signature; later passes send the message unsigned");
    }
    return field;
  }

  bool LastPass() const { return IsLastPass(item_.tries, received_, settings_.now, settings_.giveUpHours); }

  std::string SenderCommand(const std::string& recipientLine) const {
    std::string path = SenderPath(senderLine_);
    if (!path.empty()) return "mail from:" + path;
    // No reverse path to send: the recipient's own address stands in.
    return ReplaceAll(recipientLine, "rcpt to:", "mail from:");
  }

  void Unreadable(const std::string& line) {
    // Routing writes only lines it could read, so this one was edited by
    // hand or planted. Its host would come from outside the brackets (or
    // there is none): nobody named it, and no mail goes there. The line
    // is dropped and the message kept in mail/unknown/ for the
    // administrator, as routing does with a line it cannot read.
    changed_ = true;
    bool copied = platform::CopyFileReplace(data_, UnknownCopyPath(item_.name));
    Log("unreadable recipient line " + line +
        (copied ? ", data copied to mail\\unknown\\" + item_.name + ".in" : ", and the copy to mail\\unknown\\ failed"));
  }

  // One job for all the recipients, which the client splits by exchanger;
  // without a reverse path each recipient's own address stands in as the
  // sender, so each goes alone.
  void DeliverAll(const std::vector<RecipientLine>& recipients) {
    if (recipients.empty()) return;
    if (!SenderPath(senderLine_).empty()) {
      Deliver(recipients);
      return;
    }
    for (const RecipientLine& recipient : recipients) Deliver({recipient});
  }

  void Deliver(const std::vector<RecipientLine>& recipients) {
    DeliveryJob job{{}, SenderCommand(recipients.front().text), data_, settings_.heloName};
    for (const RecipientLine& recipient : recipients) job.recipients.push_back({recipient.host, recipient.text});
    job.signature = signature_;
    const DeliveryResult result = deliver_(job);
    for (std::size_t k = 0; k < recipients.size(); ++k) {
      Judge(recipients[k], k < result.each.size() ? result.each[k] : result);
    }
  }

  void Judge(const RecipientLine& recipient, const DeliveryResult& result) {
    const std::string& line = recipient.text;
    std::string address = BracketedAddress(recipient);
    if (!result.waitingFor.empty()) {
      // Nothing was tried: the recipient waits in the queue for a free
      // connection, with no line in the log and no try counted, however
      // old the message.
      Keep(line);
      if (std::find(waitingFor_.begin(), waitingFor_.end(), result.waitingFor) == waitingFor_.end()) {
        waitingFor_.push_back(result.waitingFor);
      }
      return;
    }
    changed_ = true;
    switch (result.outcome) {
      case DeliveryOutcome::Delivered:
        // How it went, only when TLS was part of it: " (TLSv1.3)".
        Log(address + " delivered to " + result.peer + (result.tls.empty() ? "" : " (" + result.tls + ")") + ": " +
            result.detail);
        if (!result.quitFailure.empty()) Log(address + " QUIT after the delivery failed (" + result.quitFailure + ")");
        return;
      case DeliveryOutcome::Permanent:
        Log(address + " given up (" + result.detail + ")");
        GiveUp(address, result, false);
        return;
      case DeliveryOutcome::Temporary:
        if (LastPass()) {
          Log(address + " given up, " + ExpiryText() + " (" + result.detail + ")");
          GiveUp(address, result, true);
          return;
        }
        Keep(line);
        tried_ = true;
        Log(address + " deferred (" + result.detail + "), next try at " +
            LocalTimeText(settings_.clock() + settings_.interval(FailedPasses(item_.tries)).count()));
        return;
    }
  }

  void Keep(const std::string& line) {
    kept_ += EnvelopeLineBytes(EnvelopeLine(line));
    retry_ = true;
  }

  std::string ExpiryText() const {
    if (PassesSpent(item_.tries)) return "no success in 1000 passes";
    return "not delivered within " + std::to_string(settings_.giveUpHours) + " hours";
  }

  void GiveUp(const std::string& address, const DeliveryResult& result, bool expired) {
    if (failed_.empty()) originalHeader_ = ReadOriginalHeader(data_);
    // The report shows the whole reply; the log its first line.
    failed_.push_back(
        {address, result.reply.empty() ? result.detail : result.reply, result.peer, expired, result.status});
  }

  PassOutcome Finish(const PassOutcome counted) {
    // Only recipients waiting for a free connection left: no try is
    // counted, and the message is due again shortly.
    const bool waiting = retry_ && !tried_;
    const PassOutcome kept = waiting ? PassOutcome{false, kWaitForConnection, waitingFor_} : counted;
    if (waiting && !changed_) {
      // Every recipient as it was: the mail header file stays untouched.
      scratch_.Close();
      platform::RemoveFile(scratchPath_);
      return kept;
    }
    if (!waiting) head_.count = NextPassCount(*head_.count);
    if (retry_) scratch_.Write(EnvelopeHeadBytes(head_) + kept_);
    // Only a new envelope that replaces the old one must reach the disk; a
    // scratch file that is about to be removed is not worth a flush.
    bool durable = !scratch_.Failed() && (!retry_ || scratch_.Sync());
    durable = scratch_.Close() && durable;
    if (retry_) {
      // The new envelope replaces the old one in one step; when that cannot
      // be done the old one stays and every recipient is tried again.
      if (!durable || !platform::RenameReplace(scratchPath_, header_)) {
        platform::RemoveFile(scratchPath_);
        Log("could not write the new mail header file; all its recipients stay queued");
        // Counted, so a disk that keeps failing does not resend at once.
        return counted;
      }
    } else {
      // The envelope first: data left without one is removed at the next start.
      RetireEnvelope(item_.name);
    }
    SendReport();
    if (!retry_) RemoveRetiredMessage(item_.name);
    return retry_ ? kept : PassOutcome{true, kept.retryAfter};
  }

  void SendReport() {
    if (failed_.empty()) return;
    std::string sender = SenderPath(senderLine_);
    // A report is never answered by another (RFC 5321 section 4.5.5).
    if (sender.empty() || sender == "<>") {
      Log("no failure report: the message has no sender to report to");
      return;
    }
    FailureReport report{settings_.heloName,
                         sender,
                         platform::MailDate(settings_.now),
                         received_ ? platform::MailDate(*received_) : "",
                         "=_larkpost_report_" + item_.name,
                         failed_,
                         originalHeader_};
    server_.SubmitMessage("<>", sender, BuildFailureReport(report));
    Log("failure report sent to " + sender);
  }

  ServerContext& server_;
  const RelayItem& item_;
  const DeliverFunction& deliver_;
  const PassSettings& settings_;
  std::string header_, data_, scratchPath_;
  platform::TextFile scratch_;
  std::optional<std::time_t> received_;
  std::string senderLine_;
  std::string signature_;  // sent before the data, "" for none
  std::vector<FailedRecipient> failed_;
  std::string originalHeader_;
  std::vector<std::string> waitingFor_;  // exchangers with no free connection
  Envelope head_;      // lines 1-3 of the new mail header file
  std::string kept_;   // its recipient lines, as stored
  bool retry_ = false;    // some recipients stay queued
  bool tried_ = false;    // some of them failed for now: a try counts
  bool changed_ = false;  // some recipient was delivered, given up or dropped
};

}  // namespace

PassOutcome RunRelayPass(ServerContext& server, const RelayItem& item, const DeliverFunction& deliver,
                         const PassSettings& settings) {
  return RelayPass(server, item, deliver, settings).Run();
}

std::string SenderPath(const std::string& senderLine) {
  std::size_t open = senderLine.find('<');
  if (open == std::string::npos) return "";
  std::size_t close = senderLine.find('>', open);
  if (close == std::string::npos) return "";
  std::string path = senderLine.substr(open, close - open + 1);
  // Never on the wire, nor as a report's recipient (RFC 5321 section 2.3.8).
  return platform::HasControlByte(path) ? "" : path;
}

std::vector<std::string> ReadRecipientAddresses(const std::string& name) {
  std::vector<std::string> addresses;
  Envelope header;
  if (!ReadEnvelopeFile(HeaderPath(name), header)) return addresses;
  // Read as the pass reads it, unreadable lines left out.
  for (const std::string& line : header.recipientLines) {
    RecipientLine recipient = ReadRelayRecipientLine(line);
    if (recipient.readable) addresses.push_back(BracketedAddress(recipient));
  }
  return addresses;
}
