// WebMail: one HTTP/1.0 GET per connection with Basic authentication, an
// introduction page, and the list, read and delete pages of a mailbox. Every
// response ends with the end of the connection. Scripts are forbidden on
// every page and no text from a message or a request can act as markup.
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "mailbox/webmail.h"

#include "core/line_session.h"
#include "core/login_delay.h"
#include "core/password_hash.h"
#include "core/server_name.h"
#include "core/settings.h"
#include "mailbox/mail_fetch.h"
#include "mailbox/mailbox_folder.h"
#include "mailbox/proved_logins.h"
#include "mailbox/mime_message.h"
#include "mailbox/webmail_page.h"
#include "mailbox/webmail_request.h"
#include "mailbox/webmail_view.h"
#include "platform/ascii.h"
#include "platform/message_tag.h"
#include "platform/installed_files.h"
#include "platform/paths.h"
#include "platform/text_file.h"

namespace {

using webmail::kBodyStart;
using webmail::kHtmlType;
using webmail::kSafetyHeaders;
using webmail::kServerHeader;
// The key of the delete links, beside the settings' sealing key.
constexpr char kLinkKeyFile[] = "webmail.key";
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

class WebMailSession : LineSession {
 public:
  using LineSession::LineSession;

  void OnRead() {
    char buf[1024];
    std::string_view read = ReceiveInto(buf);
    if (read.empty()) return;  // the peer's close is handled by the connection layer
    // One request per connection: later bytes (the rest of a long request,
    // anything sent while a message streams or a slowed login waits) are
    // read and dropped, so nothing is held for the client. Reading goes on
    // so that the close after the answer finds no unread bytes, which would
    // make it a reset that can cut the answer off.
    std::int32_t& state = Rec().state;
    if (state == kAnswered) return;
    state = kAnswered;
    WebMailRequest request = ParseWebMailRequest(std::string(read));
    if (int port = TlsPortToRedirectTo()) {
      RedirectToTls(request, port);
      return;
    }
    if (!platform::EqualsIgnoreCase(request.method, "get")) {
      BadRequest();
      return;
    }
    if (request.path == "/") {
      IntroPage();
      return;
    }
    // Credentials make the request a login attempt, whose answer waits
    // while the peer address is slowed.
    if (request.hasCredentials && !request.otherScheme) {
      AnswerLoginAttempt(server_, Rec().socket, Rec().peerAddress, [&server = server_, request](int index) {
        WebMailSession(server, server.Connection(index).socket.get(), index).LogIn(request);
      });
      return;
    }
    Answer(request, nullptr, "");
  }

 private:
  // A login in progress: the credentials, and the stored hashes of the
  // accounts of that name in table order, each tried in turn off the window
  // thread until one matches. The password goes with it.
  struct PendingLogin {
    WebMailRequest request;
    std::string user, password;
    std::vector<std::string> hashes;
    PendingLogin() = default;
    PendingLogin(const PendingLogin&) = delete;
    PendingLogin& operator=(const PendingLogin&) = delete;
    ~PendingLogin() { sodium_memzero(password.data(), password.size()); }
  };

  void LogIn(const WebMailRequest& request) {
    auto login = std::make_shared<PendingLogin>();
    login->request = request;
    Base64Decoder decoder;
    decoder.Feed(request.credentials);
    SplitCredentials(decoder.Finish(), login->user, login->password);
    for (const UserRecord& account : server_.Users()) {
      if (platform::EqualsIgnoreCase(account.userName, login->user)) login->hashes.push_back(account.passwordHash);
    }
    TryAccount(login, 0);
  }
  // The stored hash of the old form is compared ignoring case, as it always
  // was here.
  static std::string ComparedHash(const std::string& stored) {
    std::string lower = platform::ToLowerAscii(stored);
    return IsLegacyPasswordHash(lower) ? lower : stored;
  }
  void TryAccount(const std::shared_ptr<PendingLogin>& login, std::size_t next) {
    if (next == login->hashes.size()) {
      // A password that opens no account counts against the peer address.
      CountFailedLogin(server_, Rec().peerAddress);
      Answer(login->request, nullptr, login->user);
      return;
    }
    const std::string& stored = login->hashes[next];
    if (Proved().Knows(login->user, login->password, stored, ProvedLogins::Clock::now())) {
      Opened(login, stored);
      return;
    }
    CheckLoginPassword(server_, Rec().socket, Rec().peerAddress, login->user, ComparedHash(stored), login->password,
                       [&server = server_, login, next](int index, bool matches) {
                         WebMailSession session(server, server.Connection(index).socket.get(), index);
                         if (!matches) {
                           session.TryAccount(login, next + 1);
                           return;
                         }
                         Proved().Remember(login->user, login->password, login->hashes[next],
                                           ProvedLogins::Clock::now());
                         session.Opened(login, login->hashes[next]);
                       });
  }
  // The account of the name that holds the proved hash, as the table is
  // now (a reload meanwhile may have taken it away).
  void Opened(const std::shared_ptr<PendingLogin>& login, const std::string& stored) {
    const UserRecord* known = nullptr;
    for (const UserRecord& account : server_.Users()) {
      if (known == nullptr && platform::EqualsIgnoreCase(account.userName, login->user) &&
          account.passwordHash == stored) {
        known = &account;
      }
    }
    if (known == nullptr) CountFailedLogin(server_, Rec().peerAddress);
    Answer(login->request, known, login->user);
  }
  static ProvedLogins& Proved() {
    static ProvedLogins proved;
    return proved;
  }

  // `account` is the one the credentials opened, if any; it must own the
  // path too.
  void Answer(const WebMailRequest& request, const UserRecord* opened, const std::string& user) {
    WebMailPath path = ParseWebMailPath(request.path);
    const UserRecord* account = opened != nullptr && platform::EqualsIgnoreCase(path.user, user) ? opened : nullptr;
    if (account == nullptr) {
      Send("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"" + QuotedStringContent(path.user) + "\"\r\n" +
           kServerHeader + kSafetyHeaders + kHtmlType +
           "\r\n<html><body bgcolor = \"#000000\" text = \"#FFFFFF\"><h3>HTTP/1.0 401 Unauthorized</h3></body></html>");
      Close();
      return;
    }
    if (path.action == WebMailPath::Delete) {
      if (FromOwnPages(request)) {
        DeletePage(account->userName, user, path.number, QueryValue(request.query, "t"));
      } else {
        BadRequest();
      }
      return;
    }
    if (path.action == WebMailPath::View || path.action == WebMailPath::Part) {
      ReadingView(request, path, account->userName, user);
      return;
    }
    if (path.action == WebMailPath::Read) {
      Send(OkHeader());
      ReadPage(user, path.number);
    } else {
      Send(OkHeader(webmail::kUtf8HtmlType));
      ListPage(account->userName, user);
    }
  }

  // Basic credentials go with every request: with WebMailTlsOnly, a
  // certificate loaded and a TLS port, the clear port only points there.
  // 0: no redirect (this is the TLS port, or one of those is missing).
  int TlsPortToRedirectTo() {
    if (socket_->TlsStarted() || !server_.Tls() || !ServerFlag("WebMailTlsOnly", FlagCompare::Exact)) return 0;
    int port = SettingNumber(ReadServerSetting("WebMailTlsPort"));
    return port > 0 && port < 65536 ? port : 0;
  }
  // The host the client asked for, when it is a plain host name (a
  // redirect to another server's name must not be made from the request),
  // else this server's own name.
  void RedirectToTls(const WebMailRequest& request, int port) {
    std::string host = RedirectHost(request.host);
    Send("HTTP/1.0 301 Moved Permanently\r\nLocation: " +
         TlsLocation(request, host.empty() ? ServerName() : host, port) + "\r\n" + kServerHeader + kSafetyHeaders +
         "\r\n");
    Close();
  }

  void BadRequest() {
    Send(std::string("HTTP/1.0 400 Bad request\r\n") + kSafetyHeaders + kHtmlType +
         "\r\n<html><body>Bad HTTP 1.0 request</body></html>");
    Close();
  }
  static std::string OkHeader(const char* type_line = kHtmlType) {
    return std::string("HTTP/1.0 200 OK\r\n") + kServerHeader + kSafetyHeaders + type_line;
  }
  // A link whose token does not match: from another site's page, for
  // another message or account, or from a list that has changed since.
  void TokenRefused(const char* what) {
    Send(std::string("HTTP/1.0 403 Forbidden\r\n") + kServerHeader + kSafetyHeaders + kHtmlType + "\r\n<html><body>" +
         what + ": this link is not from your current list of mails, please reload the list</body></html>");
    Close();
  }
  // The key of the delete links' tokens; its absence is logged.
  std::optional<platform::TagKey> LinkKey() {
    std::optional<platform::TagKey> key = platform::TagKey::Load(kLinkKeyFile);
    if (!key) server_.LogMessage(std::string("WebMail: cannot read or make the key file ") + kLinkKeyFile);
    return key;
  }

  void IntroPage() {
    Send(OkHeader() + "\r\n");
    platform::TextFile intro;
    if (platform::OpenShippedText(intro, "webmail/intro.htm")) {
      std::string line;
      while (intro.ReadLine(line)) Send(line);
    }
    Close();
  }

  // Subject and sender from the header lines, up to the first empty line,
  // with their folded lines (RFC 5322 section 2.2.3) and encoded words
  // (RFC 2047) decoded to UTF-8.
  static bool SummaryOf(const std::string& path, std::string& subject, std::string& from) {
    platform::TextFile file;
    if (!file.Open(path, platform::FileMode::Read)) return false;
    std::string line;
    std::string* field = nullptr;  // the field a folded line continues
    while (file.ReadLine(line)) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.empty()) break;
      if (line[0] == ' ' || line[0] == '\t') {
        if (field != nullptr) *field += "\r\n" + line;
        continue;
      }
      field = nullptr;
      if (line.compare(0, 8, "Subject:") == 0) field = &(subject = FieldValue(line, 8));
      if (line.compare(0, 5, "From:") == 0) field = &(from = FieldValue(line, 5));
    }
    subject = Replace(Replace(DecodeHeaderText(subject), '<', '('), '>', ')');
    from = Replace(Replace(DecodeHeaderText(from), '<', '('), '>', ')');
    return true;
  }

  // account: the name as stored; user: as the credentials give it.
  void ListPage(const std::string& account, const std::string& user) {
    Send(webmail::Utf8BodyStart() + "\r\n");
    Rec().loginName = user;
    Send("\r\n<h3>Current mails for user " + HtmlEscape(user) + "</h3><p>\r\n");
    std::vector<MailboxMessage> box = ListMailbox(user);
    if (box.empty()) {
      Send("<h3>no mails</h3>\r\n");
    } else {
      Send(
          "<table border = 0 cellpadding = 2 cellspacing = 2><tr bgcolor = \"800000\"><td>Size</td><td>Subject</td>"
          "<td>From</td><td>Read</td><td>Delete</td></tr>");
      std::string link_user = HtmlEscape(platform::ToLowerAscii(user));
      std::optional<platform::TagKey> key = LinkKey();
      for (std::size_t i = 0; i < box.size(); ++i) {
        std::string subject, from;
        if (!SummaryOf(box[i].path, subject, from)) continue;  // keeps its number, shows no row
        std::string n = std::to_string(i + 1);
        Send("\r\n<tr bgcolor = \"000080\"><td>" + std::to_string(box[i].size) + "</td><td>" + HtmlEscape(subject) +
             "</td><td>" + HtmlEscape(from) + "</td><td><a href = \"/" + link_user + "/read-" + n +
             ".cgi\">Read</a> <a href = \"/" + link_user + "/view-" + n + ".cgi\">View</a></td><td><a href = \"/" +
             link_user + "/dele-" + n + ".cgi" +
             DeleteQuery(key, account, box[i].path) + "\">Delete</a></td></tr>");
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
    if (MailFetchCount() >= kMailFetchSlots || !StartMailFetch(server_, Rec().socket, path, true)) {
      Send(webmail::kBusyText);
      Close();
    }
    // Otherwise the transfer closes the connection when it is done.
  }

  // The view page and the downloads: found here, parsed and sent by a mail
  // fetching job. A download needs its link's token.
  void ReadingView(const WebMailRequest& request, const WebMailPath& path, const std::string& account,
                   const std::string& user) {
    SharedListing box = ListMailboxNames(user);
    std::string file;
    bool found = MessagePath(*box, SettingNumber(path.number), file);
    std::optional<platform::TagKey> key = LinkKey();
    FetchJob job;
    if (path.action == WebMailPath::View) {
      if (!found) {
        Send(OkHeader(webmail::kUtf8HtmlType) + webmail::Utf8BodyStart() + "\r\nMail not found");
        Close();
        return;
      }
      job = ViewPageJob({platform::ToLowerAscii(user), account, path.number, file, key});
    } else {
      std::string part = QueryValue(request.query, "p");
      if (!found || !key ||
          !key->Matches(PartTokenText(account, FileNameOf(file), path.number, part), QueryValue(request.query, "t"))) {
        TokenRefused("Not sent");
        return;
      }
      job = PartDownloadJob(file, part);
    }
    if (MailFetchCount() >= kMailFetchSlots || !StartMailFetchJob(server_, Rec().socket, std::move(job))) {
      Send(std::string("HTTP/1.0 503 Service Unavailable\r\n") + kServerHeader + kSafetyHeaders + kHtmlType + "\r\n" +
           webmail::kBusyText);
      Close();
    }
  }

  // The query that makes a delete link valid: a token over the account
  // and the message's file name, so a link that a page of another site
  // makes, or one for another message or account, deletes nothing.
  static std::string DeleteQuery(const std::optional<platform::TagKey>& key, const std::string& account,
                                 const std::string& path) {
    return key ? "?t=" + key->Hex(DeleteTokenText(account, FileNameOf(path))) : "";
  }
  static std::string FileNameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

  void DeletePage(const std::string& account, const std::string& user, const std::string& number,
                  const std::string& token) {
    SharedListing box = ListMailboxNames(user);
    std::string path;
    bool found = MessagePath(*box, SettingNumber(number), path);
    if (found) {
      std::optional<platform::TagKey> key = LinkKey();
      if (!key) {
        Send(std::string("HTTP/1.0 503 Service Unavailable\r\n") + kServerHeader + kSafetyHeaders + kHtmlType +
             "\r\n<html><body>Server error: the message was not deleted, please try again later</body></html>");
        Close();
        return;
      }
      if (!key->Matches(DeleteTokenText(account, FileNameOf(path)), token)) {
        // Also a link from a list that is out of date: message n is
        // another one now.
        TokenRefused("Not deleted");
        return;
      }
    }
    Send(OkHeader());
    Send(std::string(kBodyStart) + "\r\n");
    if (box->names.empty()) Send("no data found\r\n");
    if (!found) {
      Send("Mail not found");
    } else {
      RemoveMailboxMessage(path);
      Send("Message deleted, please use your browsers back button to go back and hit reload\r\n");
    }
    Close();
  }
};

}  // namespace

void ProcessWebMailRead(ServerContext& server, CClientSocket* socket, int index) {
  WebMailSession(server, socket, index).OnRead();
}
