// One message being received over SMTP: its envelope and data file in the
// spool. Every call here does file work and runs on the I/O stage, on the
// lane of the connection that receives the message, so the steps of one
// message keep their order and the window thread never waits for the disk.
#pragma once

#include <string>
#include <string_view>

#include "platform/text_file.h"
#include "reception/trace_field.h"

class IncomingMessage {
 public:
  // A new base name and the envelope's first lines: the pass count, the
  // reception stamp and the sender line as received. False when the
  // envelope cannot be written; nothing of it is left then.
  bool Begin(const std::string& senderLine);
  // Appends recipient lines as received. False when they cannot be written.
  bool AddRecipients(const std::string& lines);
  // Creates the data file and writes our Received field first (the id and
  // the single recipient filled in here). False when it cannot be created.
  bool OpenData(TraceFields trace);
  // Stores received bytes as they came; a failure is kept and reported by
  // Finish, before anything is promised to the client.
  void Write(std::string_view bytes);
  // More Received fields came with the data than a message that is not
  // going round in a loop gathers (ours not counted).
  bool Looped() const { return received_.Count() > kMaxReceivedFields; }
  // Closes the data file: true when every byte was stored.
  bool Finish();
  // Removes both spool files (a refused or aborted message).
  void Drop();

  // Set by Begin and OpenData; the window thread reads them once the
  // answer of the call is back.
  const std::string& base() const { return base_; }
  bool DataOpened() const { return opened_; }
  // The envelope's bytes as stored, for routing to take without reading
  // the file again, or empty when a failed write left them unknown; read on
  // the window thread after Finish's answer.
  std::string envelope() const { return envelopeKnown_ ? envelope_ : std::string(); }

 private:
  std::string base_;
  std::string envelope_;
  bool envelopeKnown_ = true;
  bool opened_ = false;
  platform::TextFile data_;
  ReceivedCounter received_;
};

// Removes a message's two spool files (I/O stage).
void RemoveMessageFiles(const std::string& base);
