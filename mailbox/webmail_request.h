// Parsing of one WebMail request: the request line, the Basic credentials
// (RFC 7617) and the parts of the path, apart from sockets and pages.
#pragma once

#include <string>

// Decodes Base64 (RFC 4648 alphabet); characters outside it, '=' included,
// are skipped; at most 250 decoded bytes are kept.
class Base64Decoder {
 public:
  void Feed(const std::string& text);
  // Flushes a partial group and returns the decoded bytes.
  std::string Finish();

 private:
  void Emit(unsigned char byte);
  std::string out_;
  int group_[4] = {0, 0, 0, 0};
  int count_ = 0;
};

struct WebMailRequest {
  std::string method, path, version;
  std::string query;  // the text after the path's '?', when there is one
  bool hasCredentials = false;
  bool otherScheme = false;  // an Authorization line with a scheme other than Basic
  std::string credentials;   // still encoded
  std::string host;          // the Host header, when sent
  std::string referer;       // the Referer or Origin header, when sent
};

// True unless the request names a page of another site as its source
// (Referer or Origin whose host and port differ from Host): a deletion must
// not be set off by an image or link on someone else's page.
bool FromOwnPages(const WebMailRequest& request);

// Splits the text of one read into lines at CR and LF and takes the request
// line and any Authorization line.
WebMailRequest ParseWebMailRequest(const std::string& text);

struct WebMailPath {
  std::string user;  // upper case
  enum Action { List, Read, Delete, View, Part } action = List;
  std::string number;  // message number text
};

// "/bob" is bob's list, "/bob/read-3.cgi", "/bob/dele-3.cgi",
// "/bob/view-3.cgi" and "/bob/part-3.cgi" act on message 3; letter case
// does not matter.
WebMailPath ParseWebMailPath(const std::string& path);

// The request's Host header as a host for a redirect to this server's TLS
// port: without its port, and only when it is a host name or an address
// literal (letters, digits, '-' and '.'; hex digits, ':' and '.' within
// brackets), so a Location can carry nothing else. Empty when it is not.
std::string RedirectHost(const std::string& host_header);

// "https://<host>:<port><path>[?<query>]", the path and query as
// requested, bytes outside visible ASCII percent-encoded (RFC 3986 section
// 2.1). `host` is RedirectHost's, or the server's own name when that is
// empty.
std::string TlsLocation(const WebMailRequest& request, const std::string& host, int port);

// User name (upper case) and password from decoded credentials: the name is
// the text before the first ':', the password all after it.
void SplitCredentials(const std::string& decoded, std::string& user, std::string& password);

// The value of the first parameter of that name in a query
// ("a=1&t=9f"); empty when there is none. Values are taken as they are.
std::string QueryValue(const std::string& query, const std::string& name);

// What a delete link's token is made over: the account name as stored and
// the message's file name, joined so that no other pair gives the same text.
std::string DeleteTokenText(const std::string& account, const std::string& file_name);

// What a download link's token is made over: the delete token's text,
// then the message number and the part path (neither can hold '|', so
// the text is read from its end without doubt).
std::string PartTokenText(const std::string& account, const std::string& file_name, const std::string& number,
                          const std::string& part_path);

// Text made safe inside HTML markup and attribute values.
std::string HtmlEscape(const std::string& text);
// Text made safe inside a quoted-string of a header (RFC 7230 section 3.2.6).
std::string QuotedStringContent(const std::string& text);
