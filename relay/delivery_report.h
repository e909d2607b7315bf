// The failure report to a sender whose message could not reach some of its
// recipients: RFC 3464 multipart/report with a readable part, a
// message/delivery-status part and the original message's header
// (text/rfc822-headers, RFC 6522).
#pragma once

#include <string>
#include <vector>

struct FailedRecipient {
  std::string address;   // "<user@host>"
  std::string reason;    // the remote reply that decided (its lines joined by LF), or the local reason
  std::string peer;      // "name [address]" of the host that answered, or ""
  bool expired = false;  // the retry schedule ran out (else refused for good)
  std::string status{};  // the RFC 3463 status of a local reason, or "" for the reply's own or 5.0.0
};

struct FailureReport {
  std::string reportingHost;  // our own name
  std::string sender;         // the report's recipient, "<user@host>"
  std::string date;           // Date of the report, as platform::MailDate gives it
  std::string arrivalDate;    // when the message was received, or ""
  std::string boundary;       // a seed; lengthened until no part holds it
  std::vector<FailedRecipient> recipients;
  std::string originalHeader;  // lines ending LF
};

// The whole report, header and body, lines ending LF.
std::string BuildFailureReport(const FailureReport& report);

// The header of a stored data file, up to its empty line (or its end), line
// ends LF and dot-stuffing undone; at most 64 KiB. Empty when unreadable.
std::string ReadOriginalHeader(const std::string& dataFile);
