/*
 * Builds complete HTTP responses inside jobs that write them piece by piece to a sink. The view
 * page sends its 200 head before it opens the message, so a message that is gone can only be
 * reported in the body. The download looks the part up first, while a 404 can still be sent. Both
 * read the message through MimeMessage, and what the view page takes from it is escaped before it
 * is sent.
 */
#include "mailbox/webmail_view.h"

#include <algorithm>

#include "mailbox/mime_message.h"
#include "mailbox/webmail_page.h"
#include "mailbox/webmail_request.h"

namespace {

constexpr std::size_t kPieceBytes = 64 * 1024;  // escaped text goes out in pieces of this much input

// With no '/' in the path, npos + 1 wraps to 0 and the whole path is returned.
std::string FileNameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The head is left open, without its blank line. The page start brings that with its leading CR
// LF, and a download adds more fields and then its own.
std::string OkHead(const char* type_line) {
  return std::string("HTTP/1.0 200 OK\r\n") + webmail::kServerHeader + webmail::kSafetyHeaders + type_line;
}

// The text escaped in pieces, so the escaped form is never held whole.
bool SendEscaped(const FetchSink& sink, const std::string& text) {
  // A cut may fall inside a UTF-8 character; that is harmless, as escaping works byte by byte and
  // the pieces join up again.
  for (std::size_t at = 0; at < text.size(); at += kPieceBytes) {
    if (!sink(HtmlEscape(text.substr(at, kPieceBytes)))) return false;
  }
  return true;
}

void SendHeaderTable(const FetchSink& sink, const MimeMessage& message) {
  std::string table = "\r\n<table id=\"headers\">";
  for (const char* field : {"From", "To", "Cc", "Date", "Subject"}) {
    // Absent fields get no row.
    if (!message.HasHeader(field)) continue;
    table += std::string("<tr><th>") + field + "</th><td>" + HtmlEscape(message.Header(field)) + "</td></tr>";
  }
  sink(table + "</table>\r\n");
}

void SendAttachments(const FetchSink& sink, const ViewRequest& request, const std::vector<MimeAttachment>& list) {
  std::string items = "<ul id=\"attachments\">";
  std::string base = "/" + request.linkUser + "/part-" + request.number + ".cgi?p=";
  for (const MimeAttachment& part : list) {
    std::string href = base + part.path;
    if (request.key) {
      // The token is made over the account, file, number and part path together, so it fits no
      // other part. The '&' before it becomes "&amp;" when the href is escaped below.
      href += "&t=" +
              request.key->Hex(PartTokenText(request.account, FileNameOf(request.messagePath), request.number, part.path));
    }
    std::string name = part.name.empty() ? "attachment" : part.name;
    items += "\r\n<li><a href=\"" + HtmlEscape(href) + "\">" + HtmlEscape(name) + "</a> (" + HtmlEscape(part.type) +
             ", " + std::to_string(part.size) + " bytes)</li>";
  }
  sink(items + "</ul>\r\n");
}

void ViewPage(const ViewRequest& request, const FetchSink& sink) {
  sink(OkHead(webmail::kUtf8HtmlType) + webmail::Utf8BodyStart() + "\r\n");
  MimeMessage message(request.messagePath);
  if (!message.Opened()) {
    sink("Mail not found");  // deleted since it was found
    return;
  }
  std::vector<MimeAttachment> attachments = message.Attachments();
  bool cut = false;
  std::string text = message.Text(cut);
  // Nothing to show: the library found no part it could read, so the
  // message is offered as it is.
  if (!message.Parsed() || (text.empty() && attachments.empty())) text = RawMessageText(request.messagePath, cut);
  SendHeaderTable(sink, message);
  sink("<pre id=\"text\">");
  // Once the sink refuses a piece, the rest of the page is not attempted.
  if (!SendEscaped(sink, text)) return;
  if (cut) sink(kTextCutLine);
  sink("</pre>\r\n");
  SendAttachments(sink, request, attachments);
  sink("</body></html>\r\n");
}

void PartDownload(const std::string& message_path, const std::string& part_path, const FetchSink& sink) {
  MimeMessage message(message_path);
  MimeAttachment info;
  // PartInfo also fills in the type and name that the head below needs.
  if (!message.PartInfo(part_path, info)) {
    sink(std::string("HTTP/1.0 404 Not Found\r\n") + webmail::kServerHeader + webmail::kSafetyHeaders +
         webmail::kHtmlType + "\r\n<html><body>Part not found</body></html>");
    return;
  }
  // RFC 6266 section 4.3: a plain fallback name, then the UTF-8 one.
  sink(OkHead("") + "Content-Type: " + SafeContentType(info.type) + "\r\nContent-Disposition: attachment; filename=\"" +
       SafeFileName(info.name) + "\"; filename*=UTF-8''" + PercentEncodedName(info.name) + "\r\n\r\n");
  message.StreamPart(part_path, sink);
}

}  // namespace

// The closure owns the request, so the job can run after the caller's own copy is gone.
FetchJob ViewPageJob(ViewRequest request) {
  return [request = std::move(request)](const FetchSink& sink) { ViewPage(request, sink); };
}

// Both paths are moved into the closure for the same reason.
FetchJob PartDownloadJob(std::string message_path, std::string part_path) {
  return [message_path = std::move(message_path), part_path = std::move(part_path)](const FetchSink& sink) {
    PartDownload(message_path, part_path, sink);
  };
}
