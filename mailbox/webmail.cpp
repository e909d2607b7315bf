// WebMail: one HTTP/1.0 GET per connection with Basic authentication, an
// introduction page, and the list, read and delete pages of a mailbox. Every
// response ends with the end of the connection. Scripts are forbidden on
// every page and no text from a message or a request can act as markup.
#include <cstdio>

#include "mailbox/webmail.h"

#include "core/settings.h"
#include "core/version.h"
#include "mailbox/mail_fetch.h"
#include "mailbox/mailbox_folder.h"
#include "mailbox/webmail_request.h"
#include "platform/paths.h"
#include "platform/text_file.h"
#include "platform/ascii.h"

namespace {

constexpr char kBodyStart[] =
    "\r\n<html><body bgcolor = \"#000000\" text = \"#FFFFFF\" vlink = \"#FFFFFF\" link = \"#FFFFFF\" alink = "
    "\"#CCCCCC\"><p>";
// Browsers run nothing a page brings along, and do not guess other types.
constexpr char kSafetyHeaders[] =
    "Content-Security-Policy: default-src 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n";
const std::string kServerHeader = std::string("Server: Larkpost ") + kVersionText + "\r\n";
constexpr char kHtmlType[] = "Content-Type: text/html\r\n";
// ConnectionRecord::state of a connection whose request has been taken.
constexpr std::int32_t kAnswered = 1;

// The text after a header field's colon, without the white space that may
// follow it (RFC 5322 section 2.2: no space is required).
std::string FieldValue(const std::string& line, std::size_t colon_end) {
  std::size_t start = line.find_first_not_of(" \t", colon_end);
  return start == std::string::npos ? "" : line.substr(start);
}

std::string Replace(std::string text, char from, char to) {
  for (char& c : text) {
    if (c == from) c = to;
  }
  return text;
}

class WebMailSession {
 public:
  WebMailSession(ServerContext& server, CClientSocket* socket, int index) : server_(server), socket_(socket), index_(index) {}

  void OnRead() {
    char buf[1024];
    int n = socket_->Receive(buf, sizeof buf);
    if (n <= 0) return;  // the peer's close is handled by the connection layer
    // One request per connection: later bytes (the rest of a long request,
    // anything sent while a message streams) are read and dropped.
    std::int32_t& state = server_.Connection(index_).state;
    if (state == kAnswered) return;
    state = kAnswered;
    WebMailRequest request = ParseWebMailRequest(std::string(buf, static_cast<std::size_t>(n)));
    if (!platform::EqualsIgnoreCase(request.method, "get")) {
      BadRequest();
      return;
    }
    if (request.path == "/") {
      IntroPage();
      return;
    }
    WebMailPath path = ParseWebMailPath(request.path);
    std::string user;
    if (!Authenticated(request, path, user)) {
      Send("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"" + QuotedStringContent(path.user) +
           "\"\r\n" + kServerHeader + kSafetyHeaders + kHtmlType +
           "\r\n<html><body bgcolor = \"#000000\" text = \"#FFFFFF\"><h3>HTTP/1.0 401 Unauthorized</h3></body></html>");
      Close();
      return;
    }
    if (path.action == WebMailPath::Delete && !FromOwnPages(request)) {
      BadRequest();
      return;
    }
    Send(std::string("HTTP/1.0 200 OK\r\n") + kServerHeader + kSafetyHeaders + kHtmlType);
    switch (path.action) {
      case WebMailPath::List: ListPage(user); break;
      case WebMailPath::Read: ReadPage(user, path.number); break;
      case WebMailPath::Delete: DeletePage(user, path.number); break;
    }
  }

 private:
  void Send(const std::string& text) { socket_->SendText(text); }
  void BadRequest() {
    Send(std::string("HTTP/1.0 400 Bad request\r\n") + kSafetyHeaders + kHtmlType +
         "\r\n<html><body>Bad HTTP 1.0 request</body></html>");
    Close();
  }
  void Close() { server_.CloseConnection(socket_, index_); }

  bool Authenticated(const WebMailRequest& request, const WebMailPath& path, std::string& user) {
    if (request.otherScheme || !request.hasCredentials) return false;
    Base64Decoder decoder;
    decoder.Feed(request.credentials);
    std::string password;
    SplitCredentials(decoder.Finish(), user, password);
    std::string hash = HashPassword(password);
    bool known = false;
    for (const UserRecord& account : server_.Users()) {
      if (platform::EqualsIgnoreCase(account.userName, user) && platform::EqualsIgnoreCase(account.passwordHash, hash)) {
        known = true;
      }
    }
    return known && platform::EqualsIgnoreCase(path.user, user);
  }

  void IntroPage() {
    Send(std::string("HTTP/1.0 200 OK\r\n") + kServerHeader + kSafetyHeaders + kHtmlType + "\r\n");
    platform::TextFile intro;
    if (intro.Open("webmail/intro.htm", platform::FileMode::Read)) {
      std::string line;
      while (intro.ReadLine(line)) Send(line);
    }
    Close();
  }

  // Subject and sender from the header lines, up to the first empty line.
  static bool SummaryOf(const std::string& path, std::string& subject, std::string& from) {
    platform::TextFile file;
    if (!file.Open(path, platform::FileMode::Read)) return false;
    std::string line;
    while (file.ReadLine(line)) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.empty()) break;
      if (line.compare(0, 8, "Subject:") == 0) subject = FieldValue(line, 8);
      if (line.compare(0, 5, "From:") == 0) from = FieldValue(line, 5);
    }
    subject = Replace(Replace(subject, '<', '('), '>', ')');
    from = Replace(Replace(from, '<', '('), '>', ')');
    return true;
  }

  void ListPage(const std::string& user) {
    Send(std::string(kBodyStart) + "\r\n");
    server_.Connection(index_).loginName = user;
    Send("\r\n<h3>Current mails for user " + HtmlEscape(user) + "</h3><p>\r\n");
    std::vector<MailboxMessage> box = ListMailbox(user);
    if (box.empty()) {
      Send("<h3>no mails</h3>\r\n");
    } else {
      Send("<table border = 0 cellpadding = 2 cellspacing = 2><tr bgcolor = \"800000\"><td>Size</td><td>Subject</td>"
           "<td>From</td><td>Read</td><td>Delete</td></tr>");
      std::string link_user = HtmlEscape(platform::ToLowerAscii(user));
      for (std::size_t i = 0; i < box.size(); ++i) {
        std::string subject, from;
        if (!SummaryOf(box[i].path, subject, from)) continue;  // keeps its number, shows no row
        std::string n = std::to_string(i + 1);
        Send("\r\n<tr bgcolor = \"000080\"><td>" + std::to_string(box[i].size) + "</td><td>" + HtmlEscape(subject) +
             "</td><td>" + HtmlEscape(from) + "</td><td><a href = \"/" + link_user + "/read-" + n +
             ".cgi\">Read</a></td><td><a href = \"/" + link_user + "/dele-" + n + ".cgi\">Delete</a></td></tr>");
      }
      Send("</table>\r\n");
    }
    Send("<body></html>\r\n");
    Close();
  }


  void ReadPage(const std::string& user, const std::string& number) {
    // The message follows as it is stored: after <plaintext> nothing in it
    // can end the text and become markup.
    Send(std::string(kBodyStart) + "<plaintext>\r\n");
    SharedListing box = ListMailboxNames(user);
    std::string path;
    if (box->names.empty()) Send("no data found\r\n");
    if (!MessagePath(*box, SettingNumber(number), path)) {
      Send("Mail not found");
      Close();
      return;
    }
    if (MailFetchCount() >= kMailFetchSlots ||
        !StartMailFetch(server_, server_.Connection(index_).socket, path, true)) {
      Send("Server error: out of mail fetching threads, server too busy\r\n");
      Close();
    }
    // Otherwise the transfer closes the connection when it is done.
  }

  void DeletePage(const std::string& user, const std::string& number) {
    Send(std::string(kBodyStart) + "\r\n");
    SharedListing box = ListMailboxNames(user);
    std::string path;
    if (box->names.empty()) Send("no data found\r\n");
    if (!MessagePath(*box, SettingNumber(number), path)) {
      Send("Mail not found");
    } else {
      RemoveMailboxMessage(path);
      Send("Message deleted, please use your browsers back button to go back and hit reload\r\n");
    }
    Close();
  }

  ServerContext& server_;
  CClientSocket* socket_;
  int index_;
};

}  // namespace

void ProcessWebMailRead(ServerContext& server, CClientSocket* socket, int index) {
  WebMailSession(server, socket, index).OnRead();
}
