// WebMail over loopback: the introduction page, Basic authentication and its
// realm, the list, read and delete pages, and that nothing from a message or
// a request turns into markup. Raw requests go through e2e::Client, a few
// through curl; a headless browser checks the read page when one is there.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base64_encode.h"
#include "browser.h"
#include "mail_fixture.h"

using namespace e2e;
using namespace std::string_literals;

namespace {

// These lines stand between Server and Content-Type in the full responses compared below, error
// pages included. The strings after this one are built from it at start-up, and globals of one
// file are initialised in the order they are written, so it has to stay first.
const std::string kSafety =
    "Content-Security-Policy: default-src 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n";
// Ends after the last header field, without the blank line. What follows has to bring that line:
// kBodyStart opens with it, and the introduction page test adds a bare CR LF.
const std::string kOkHead = "HTTP/1.0 200 OK\r\nServer: Larkpost 1.0.0.1\r\n" + kSafety + "Content-Type: text/html\r\n";
// The leading CR LF is the blank line that closes the header, so this is only right straight after
// a head.
const std::string kBodyStart =
    "\r\n<html><body bgcolor = \"#000000\" text = \"#FFFFFF\" vlink = \"#FFFFFF\" link = \"#FFFFFF\" alink = "
    "\"#CCCCCC\"><p>";
// Browsers take all that follows a plaintext tag as text, with no way to close it, so the message
// has to be the last thing on the page and no closing tags are expected after it.
const std::string kReadHead = kOkHead + kBodyStart + "<plaintext>\r\n";
// The list page and the view are UTF-8, and say so twice.
const std::string kUtf8Head =
    "HTTP/1.0 200 OK\r\nServer: Larkpost 1.0.0.1\r\n" + kSafety + "Content-Type: text/html; charset=utf-8\r\n";
// Differs from kBodyStart only by the head element with the charset, and likewise starts with the
// blank line that ends the header.
const std::string kUtf8BodyStart =
    "\r\n<html><head><meta charset=\"utf-8\"></head><body bgcolor = \"#000000\" text = \"#FFFFFF\" vlink = "
    "\"#FFFFFF\" link = \"#FFFFFF\" alink = \"#CCCCCC\"><p>";

// The realm goes in exactly as passed, so a caller has to give it in upper case and with quotes
// and backslashes already escaped.
std::string Unauthorized(const std::string& realm) {
  // Here WWW-Authenticate comes before Server, unlike the 200 pages, where Server is the first
  // field. The tests compare bytes, so the order counts.
  return "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"" + realm +
         "\"\r\nServer: Larkpost 1.0.0.1\r\n" + kSafety +
         "Content-Type: text/html\r\n\r\n<html><body bgcolor = \"#000000\" text = \"#FFFFFF\"><h3>HTTP/1.0 401 "
         "Unauthorized</h3></body></html>";
}

// Turns the text of a stored file, whose lines end in CR CR LF, into what the server sends, with
// CR LF.
std::string Wire(const std::string& stored) {
  std::string out;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // For "a\r\r\nb" the match is at index 1 and that CR is dropped; at index 2 only "\r\n" is
    // left before the b, so the rest is copied and "a\r\nb" comes out. Near the end compare sees
    // fewer than three characters and cannot match.
    if (stored.compare(i, 3, "\r\r\n") == 0) continue;  // the first CR of three goes
    out += stored[i];
  }
  return out;
}

// Each test gets its own running server with WebMail on and the accounts bob, carol and alice.
// Mail arrives by SMTP or as files put straight into a mailbox folder; the pages are then compared
// with the strings above, and the folder is listed to see what a request did to the files.
class WebMail : public MailServerTest {
 protected:
  void SetUp() override {
    // bob's password is "pw"; carol's holds a ':' (RFC 7617 section 2).
    // alice's hash, of the old form, is stored in upper case, which is not
    // what HashPassword gives; WebMail compares those ignoring case, so she
    // still logs in.
    std::string alice_hash = LegacyHashOf("alice-secret");
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : alice_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A hash of digits alone would be the same in both cases, and alice's login would then prove
    // nothing about ignoring case.
    ASSERT_NE(alice_hash, LegacyHashOf("alice-secret")) << "the hash needs a letter for this account";
    // Settings, domains and accounts are all written before Start, so that the server finds them
    // when it comes up.
    server.SeedSettings({"WebMailEnabled=TRUE", "WebMailPort=" + std::to_string(server.webmailPort)});
    server.WriteFile("domain.ini", "example.org\r\nmail.example.org\r\n");
    // The account file uses the same CR CR LF line ends as stored mail.
    server.WriteFile("popusers.ini",
                     "'bob';'" + HashOf("pw") + "';'';''\r\r\n'carol';'" + HashOf("c:pw") + "';'';''\r\r\n'alice';'" +
                         alice_hash + "';'';''\r\r\n",
                     0600);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server
    // that did not start.
    ASSERT_TRUE(server.Start());
  }

  // One raw request and the whole response up to the server's close.
  std::string Request(const std::string& text) {
    // One connection serves one request, as the response ends where the server closes. The checks
    // are EXPECT because ASSERT returns without a value and cannot be used in a function that
    // returns a string.
    Client c;
    EXPECT_TRUE(c.Connect(server.webmailPort));
    c.Send(text);
    std::string response = c.ReadToClose();
    // Tells a response that the server ended from one where the reading merely stopped.
    EXPECT_TRUE(c.PeerClosed()) << text;
    return response;
  }
  // Credentials are "user:password" in clear. When they are empty no Authorization field is sent
  // at all, which is a different case from sending wrong ones.
  std::string Get(const std::string& path, const std::string& credentials = "") {
    std::string text = "GET " + path + " HTTP/1.0\r\n";
    if (!credentials.empty()) text += "Authorization: Basic " + Base64(credentials) + "\r\n";
    return Request(text + "\r\n");
  }
  // With -i curl prints the header too, so the output can be compared with that of Request. The
  // arguments pass through a shell: a URL with an ampersand in it has to be quoted by the caller.
  std::string Curl(const std::string& args) { return Shell("curl -s -i " + args + " 2>/dev/null"); }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.webmailPort) + path;
  }

  // A message over SMTP that would end an <xmp> block and start a script.
  void ReceiveHostileMessage() {
    // ASSERT leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop
    // as well.
    ASSERT_EQ(SendMessage({"bob@example.org"},
                          "Subject: hi\r\n\r\n</xmp><script>alert(1)</script>\r\n</plaintext><b>bold</b>\r\nbye\r\n"),
              "250 OK\r\n");
    ASSERT_EQ(Files("mail/bob").size(), 1u);
  }

  // The delete tokens of a list page by message number, each checked for
  // its form; `page` gets the page with the links' "?t=<token>" cut out,
  // which leaves the bytes the page had before links carried tokens.
  static std::map<int, std::string> DeleteTokens(const std::string& response, std::string* page = nullptr) {
    std::map<int, std::string> tokens;
    std::string rest = response;
    // The search goes on from at + 1, which stays valid after the erase below because only text
    // behind the link's number is cut.
    for (std::size_t at = rest.find("/dele-"); at != std::string::npos; at = rest.find("/dele-", at + 1)) {
      std::size_t query = rest.find(".cgi?t=", at);
      std::size_t end = rest.find('"', at);
      // A link without a token would otherwise find the query of the next link; a query that lies
      // behind this link's closing quote is therefore not its own.
      if (query == std::string::npos || query > end) {
        ADD_FAILURE() << "a delete link without a token: " << rest.substr(at, end - at);
        continue;
      }
      // Skips the six characters of "/dele-"; atoi stops at the dot, so "/dele-12.cgi" gives 12.
      int n = std::atoi(rest.c_str() + at + 6);
      // The token starts behind the seven characters of ".cgi?t=" and runs to the closing quote.
      std::string token = rest.substr(query + 7, end - query - 7);
      EXPECT_EQ(token.size(), 64u) << token;
      EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
      // Compares with the tokens of the links before it, so two messages that share one token fail
      // here.
      for (const auto& [other, seen] : tokens) EXPECT_NE(seen, token) << n << " and " << other;
      tokens[n] = token;
      // Keeps the four characters of ".cgi" and removes "?t=" with the token, 67 characters for a
      // token of 64, so that the page can be compared with a fixed text.
      rest.erase(query + 4, end - query - 4);
    }
    if (page != nullptr) *page = rest;
    return tokens;
  }
  // A response that is not a list page gives an empty map, and indexing that map then gives an
  // empty token, so tests that depend on the count check it first.
  std::map<int, std::string> ListTokens(const std::string& user, const std::string& credentials) {
    return DeleteTokens(Get("/" + user, credentials));
  }

  // Message files written straight into bob's mailbox, in this order.
  void PutMessages(const std::vector<std::string>& wire_texts) {
    for (std::size_t i = 0; i < wire_texts.size(); ++i) {
      // An index from 0 to 9 gives names of equal length that sort in the order of the vector, so
      // element 0 is message 1. Index 10 would give a longer name that sorts before the one of
      // index 2.
      server.WriteFile("mail/bob/2026010100000" + std::to_string(i) + ".in", Stored(wire_texts[i]));
    }
  }
};

TEST_F(WebMail, IntroPageIsTheStoredFileWithoutAuthentication) {
  // Read as a text file: each stored CR LF goes out as LF; a bare LF, a NUL
  // and a last line without line end go out as they are.
  const std::string intro = "<html>\r\n<b>Larkpost</b>\nWeb\0Mail\r\n\r\nend"s;
  const std::string sent = "<html>\n<b>Larkpost</b>\nWeb\0Mail\n\nend"s;
  server.WriteFile("webmail/intro.htm", intro);
  EXPECT_EQ(Get("/"), kOkHead + "\r\n" + sent);
  EXPECT_EQ(Curl(Url("/")), kOkHead + "\r\n" + sent);

  // The server keeps running, so this also shows that the page is read from disk for each request.
  std::filesystem::remove(server.Path("webmail/intro.htm"));
  EXPECT_EQ(Get("/"), kOkHead + "\r\n") << "missing file: empty body";
}

// The realm is the first part of the path in upper case, whatever user the credentials name. The
// whole response is compared, so an unknown account and a wrong password cannot be told apart.
TEST_F(WebMail, UnauthorizedRequestsGetTheRealmOfThePath) {
  PutMessages({"Subject: keep\r\n\r\nbody\r\n"});
  // Only the first colon divides user from password: "carol:c:pw" means the password "c:pw", and
  // "carol:c" has to fail. For "/bob.cgi" bob's valid credentials do not help, because the path
  // names no user, and the realm is empty.
  struct Case {
    const char* what;
    std::string path, authorization, realm;
  } cases[] = {
      {"no credentials", "/bob", "", "BOB"},
      {"another account's valid credentials", "/bob", "Basic " + Base64("carol:c:pw"), "BOB"},
      {"wrong password", "/bob", "Basic " + Base64("bob:PW"), "BOB"},
      {"no password", "/bob", "Basic " + Base64("bob"), "BOB"},
      {"password cut at a colon", "/carol", "Basic " + Base64("carol:c"), "CAROL"},
      {"other scheme", "/bob", "Bearer " + Base64("bob:pw"), "BOB"},
      {"unknown account", "/nobody", "Basic " + Base64("nobody:pw"), "NOBODY"},
      {"path without user part", "/bob.cgi", "Basic " + Base64("bob:pw"), ""},
      {"delete as someone else", "/bob/dele-1.cgi", "Basic " + Base64("carol:c:pw"), "BOB"},
      {"read upper case, no credentials", "/Bob/READ-1.CGI", "", "BOB"},
  };
  for (const Case& c : cases) {
    std::string text = "GET " + c.path + " HTTP/1.0\r\n";
    if (!c.authorization.empty()) text += "Authorization: " + c.authorization + "\r\n";
    EXPECT_EQ(Request(text + "\r\n"), Unauthorized(c.realm)) << c.what;
  }
  EXPECT_EQ(Files("mail/bob").size(), 1u) << "nothing deleted without bob's credentials";

  std::string curl = Curl(Url("/bob"));
  // Only the header is compared here, cut at the blank line on both sides.
  EXPECT_EQ(curl.substr(0, curl.find("\r\n\r\n")), Unauthorized("BOB").substr(0, Unauthorized("BOB").find("\r\n\r\n")));
  EXPECT_EQ(Curl("-u bob:wrong " + Url("/bob")).substr(0, 27), "HTTP/1.0 401 Unauthorized\r\n");
}

TEST_F(WebMail, RealmFromAHostilePathStaysOneQuotedString) {
  // The path holds a quote, a backslash and a control byte. The first two come back escaped with a
  // backslash, the control byte is dropped, and the letters turn to upper case.
  std::string response = Get("/a\"b\\c\x01z");
  // The lines are cut out by position, so that a realm which broke its line would show up as a
  // wrong second or third line.
  std::size_t first = response.find("\r\n") + 2;
  std::size_t second = response.find("\r\n", first);
  EXPECT_EQ(response.substr(first, second - first), "WWW-Authenticate: Basic realm=\"A\\\"B\\\\CZ\"");
  EXPECT_EQ(response.compare(second + 2, 26, "Server: Larkpost 1.0.0.1\r\n"), 0) << response;
  EXPECT_EQ(response, Unauthorized("A\\\"B\\\\CZ"));
}

TEST_F(WebMail, ListPageRowsLinksAndEscapedSummaries) {
  // The bodies hold Subject and From lines of their own: the summary has to stop at the blank
  // line, and the third message, without a Subject in its header, gets an empty cell.
  const std::vector<std::string> messages = {
      "Subject: Hello <world> & \"co\"\r\nFrom: Ann <ann@example.org>\r\n\r\nSubject: in the body\r\n",
      "From: z@example.org\r\nSubject:tight\r\n\r\nbody\r\n",
      "From: c@example.org\r\nX-Note: no subject\r\n\r\nSubject: only in the body\r\nFrom: not this\r\n",
  };
  PutMessages(messages);
  auto row = [&](int n, const std::string& subject, const std::string& from) {
    // The size shown is that of the file on disk, with its extra CR on each line, not the size
    // sent to the browser.
    std::string size = std::to_string(Stored(messages[static_cast<std::size_t>(n - 1)]).size());
    std::string k = std::to_string(n);
    return "\r\n<tr bgcolor = \"000080\"><td>" + size + "</td><td>" + subject + "</td><td>" + from +
           "</td><td><a href = \"/bob/read-" + k + ".cgi\">Read</a> <a href = \"/bob/view-" + k +
           ".cgi\">View</a></td><td><a href = \"/bob/dele-" + k + ".cgi\">Delete</a></td></tr>";
  };
  // In the list angle brackets become round ones, while the ampersand and the quote become
  // entities.
  const std::string rows = row(1, "Hello (world) &amp; &quot;co&quot;", "Ann (ann@example.org)") +
                           row(2, "tight", "z@example.org") + row(3, "", "c@example.org");
  const std::string page =
      kUtf8Head + kUtf8BodyStart + "\r\n\r\n<h3>Current mails for user BOB</h3><p>\r\n" +
      "<table border = 0 cellpadding = 2 cellspacing = 2><tr bgcolor = \"800000\"><td>Size</td><td>Subject</td>"
      "<td>From</td><td>Read</td><td>Delete</td></tr>" +
      rows + "</table>\r\n<body></html>\r\n";

  std::string without;
  std::map<int, std::string> tokens = DeleteTokens(Get("/bob", "bob:pw"), &without);
  EXPECT_EQ(without, page);
  EXPECT_EQ(tokens.size(), 3u);
  // The path in upper case still yields links in lower case, and the tokens do not change from one
  // load of the list to the next.
  EXPECT_EQ(DeleteTokens(Get("/BOB/", "BOB:pw"), &without), tokens) << "the same links for the same messages";
  EXPECT_EQ(without, page) << "path and user name ignore case";
  DeleteTokens(Curl("-u bob:pw " + Url("/bob")), &without);
  EXPECT_EQ(without, page);
  // The key of the tokens was made on first use, private to the server.
  EXPECT_EQ(std::filesystem::file_size(server.Path("webmail.key")), 32u);
  using std::filesystem::perms;
  EXPECT_EQ(std::filesystem::status(server.Path("webmail.key")).permissions(), perms::owner_read | perms::owner_write);
}

TEST_F(WebMail, EmptyMailboxAndPasswordWithColon) {
  std::string response = Curl("-u carol:c:pw " + Url("/carol"));
  EXPECT_EQ(response, kUtf8Head + kUtf8BodyStart +
                          "\r\n\r\n<h3>Current mails for user CAROL</h3><p>\r\n<h3>no mails</h3>\r\n" +
                          "<body></html>\r\n");
  response = Curl("-u alice:alice-secret " + Url("/alice"));
  EXPECT_NE(response.find("Current mails for user ALICE"), std::string::npos) << "hash compared ignoring case";
}

TEST_F(WebMail, ReadPageKeepsAHostileMessageAsText) {
  ASSERT_NO_FATAL_FAILURE(ReceiveHostileMessage());
  // The expected page is built from the stored file and not from the text sent, so it holds
  // whatever the file contains besides that text.
  const std::string stored = server.ReadFile("mail/bob/" + Files("mail/bob")[0]);

  std::string response = Get("/bob/read-1.cgi", "bob:pw");
  EXPECT_EQ(response, kReadHead + Wire(stored));
  std::size_t plaintext = response.find("<plaintext>");
  ASSERT_NE(plaintext, std::string::npos);
  EXPECT_GT(response.find("<script>"), plaintext);
  // First and last occurrence are the same, so the only script tag in the response is the one in
  // the message, behind the plaintext tag.
  EXPECT_EQ(response.find("<script>"), response.rfind("<script>"));
  EXPECT_NE(response.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
  EXPECT_EQ(Curl("-u bob:pw " + Url("/bob/read-1.cgi")), response);
}

TEST_F(WebMail, HeadlessBrowserReadsAndDeletesAndBuildsNoScript) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
  ASSERT_NO_FATAL_FAILURE(ReceiveHostileMessage());
  // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
  char profile[] = "/tmp/larkpost-chromium-XXXXXX";
  ASSERT_NE(::mkdtemp(profile), nullptr);
  auto dump = [&](const std::string& path) {
    return ChromiumDom(profile, "http://bob:pw@127.0.0.1:" + std::to_string(server.webmailPort) + path);
  };
  std::string list = dump("/bob");
  EXPECT_NE(list.find("href=\"/bob/read-1.cgi\""), std::string::npos) << list;
  std::string dom = dump("/bob/read-1.cgi");
  // Inside <plaintext> everything is one text node, which the DOM dump
  // writes back unescaped; a <script> element would have to stand before
  // it, or the element would have to end before the end of the body.
  std::size_t open = dom.find("<plaintext>");
  ASSERT_NE(open, std::string::npos) << dom;
  EXPECT_NE(dom.find("<script>alert(1)</script>"), std::string::npos) << "the message text is there: " << dom;
  EXPECT_GT(dom.find("<script"), open) << dom;
  while (!dom.empty() && std::isspace(static_cast<unsigned char>(dom.back()))) dom.pop_back();
  const std::string tail = "</plaintext></body></html>";
  ASSERT_GE(dom.size(), tail.size()) << dom;
  EXPECT_EQ(dom.substr(dom.size() - tail.size()), tail) << dom;

  const std::string href = "href=\"/bob/dele-1.cgi?t=";
  std::size_t link = list.find(href);
  ASSERT_NE(link, std::string::npos) << list;
  // Skips the six characters of href=" and takes the path up to the next quote, token included.
  // The list has to be loaded before this, as the token comes from it.
  std::string deleted = dump(list.substr(link + 6, list.find('"', link + 6) - link - 6));
  EXPECT_NE(deleted.find("Message deleted"), std::string::npos) << deleted;
  EXPECT_TRUE(Files("mail/bob").empty());
  std::error_code ec;
  // With an error code remove_all does not throw, so a leftover profile cannot fail the test.
  std::filesystem::remove_all(profile, ec);
}

TEST_F(WebMail, ReadPageOfAMessageThatIsNotThere) {
  PutMessages({"Subject: 1\r\n\r\na\r\n", "Subject: 2\r\n\r\nb\r\n", "Subject: 3\r\n\r\nc\r\n"});
  // Number 4 is just past the three messages, 0 is below the first, and read.cgi has no number.
  // All of them get the usual 200 head with a short text instead of the message.
  for (const char* path : {"/bob/read-9.cgi", "/bob/read-0.cgi", "/bob/read-4.cgi", "/bob/read.cgi"}) {
    EXPECT_EQ(Get(path, "bob:pw"), kReadHead + "Mail not found") << path;
  }
  EXPECT_EQ(Get("/BOB/READ-2.CGI", "bob:pw"), kReadHead + "Subject: 2\r\n\r\nb\r\n");
}

TEST_F(WebMail, DeletePageRemovesTheFileAtOnce) {
  PutMessages({"Subject: 1\r\n\r\na\r\n", "Subject: 2\r\n\r\nb\r\n", "Subject: 3\r\n\r\nc\r\n"});
  const std::vector<std::string> before = Files("mail/bob");
  ASSERT_EQ(before.size(), 3u);
  const std::string deleted =
      kOkHead + kBodyStart + "\r\nMessage deleted, please use your browsers back button to go back and hit reload\r\n";

  std::map<int, std::string> tokens = ListTokens("bob", "bob:pw");
  // Deleting the middle one shows that the number picks the right file: the first and the third
  // have to remain.
  EXPECT_EQ(Get("/bob/dele-2.cgi?t=" + tokens[2], "bob:pw"), deleted);
  EXPECT_EQ(Files("mail/bob"), (std::vector<std::string>{before[0], before[2]}));
  // The path in upper case, the token's hex too.
  std::string upper = tokens[1];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Get("/BOB/DELE-1.CGI?t=" + upper, "bob:pw"), deleted);
  EXPECT_EQ(Files("mail/bob"), (std::vector<std::string>{before[2]}));
  // Message 3 is message 1 now; its token is still the one of its file.
  EXPECT_EQ(Get("/bob/dele-5.cgi?t=" + tokens[3], "bob:pw"), kOkHead + kBodyStart + "\r\nMail not found");
  EXPECT_EQ(Files("mail/bob"), (std::vector<std::string>{before[2]}));
  EXPECT_EQ(Get("/bob/dele-1.cgi?t=" + tokens[3], "bob:pw"), deleted);
  EXPECT_TRUE(Files("mail/bob").empty());
}

// A delete link deletes only with the token its list page gave it: a page of
// another site that sends no Referer or Origin still cannot make one.
TEST_F(WebMail, DeleteNeedsTheTokenOfItsOwnLink) {
  PutMessages({"Subject: 1\r\n\r\na\r\n", "Subject: 2\r\n\r\nb\r\n"});
  const std::vector<std::string> bobs = Files("mail/bob");
  // carol's message has the file name of bob's message 1.
  server.WriteFile("mail/carol/" + bobs[0], Stored("Subject: c\r\n\r\nc\r\n"));
  std::map<int, std::string> bob = ListTokens("bob", "bob:pw");
  std::map<int, std::string> carol = ListTokens("carol", "carol:c:pw");
  ASSERT_EQ(bob.size(), 2u);
  ASSERT_EQ(carol.size(), 1u);
  EXPECT_NE(carol[1], bob[1]) << "the account is part of the token";
  std::string flipped = bob[1];
  // Changes one digit but keeps the token a well-formed hex string of the right length, so only
  // its value can be the reason for the refusal.
  flipped[0] = flipped[0] == '0' ? '1' : '0';

  const std::string refused = "HTTP/1.0 403 Forbidden\r\nServer: Larkpost 1.0.0.1\r\n" + kSafety +
                              "Content-Type: text/html\r\n\r\n<html><body>Not deleted: this link is not from your "
                              "current list of mails, please reload the list</body></html>";
  struct Case {
    const char* what;
    std::string query;
  } cases[] = {
      {"no query", ""},
      {"no token", "?t="},
      {"a token under another name", "?x=" + bob[1]},
      {"a token with one digit changed", "?t=" + flipped},
      {"a token cut short", "?t=" + bob[1].substr(0, 63)},
      {"another message's token", "?t=" + bob[2]},
      {"another account's token for the same file name", "?t=" + carol[1]},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Get("/bob/dele-1.cgi" + c.query, "bob:pw"), refused) << c.what;
    // Checked after each case, so a deletion is reported with the case that caused it.
    EXPECT_EQ(Files("mail/bob"), bobs) << c.what;
  }
  // Through curl, a Referer of this server's own changes nothing.
  EXPECT_EQ(Curl("-u bob:pw -e " + Url("/bob") + " " + Url("/bob/dele-1.cgi")).substr(0, 24),
            "HTTP/1.0 403 Forbidden\r\n");
  EXPECT_EQ(Files("mail/bob"), bobs);

  // The token is found by its name behind another parameter, and the refused attempts before have
  // not used it up.
  EXPECT_NE(Get("/bob/dele-1.cgi?a=1&t=" + bob[1], "bob:pw").find("Message deleted"), std::string::npos);
  EXPECT_EQ(Files("mail/bob"), std::vector<std::string>{bobs[1]});
  EXPECT_EQ(Files("mail/carol"), std::vector<std::string>{bobs[0]}) << "carol's message of that name stays";
  EXPECT_NE(Get("/carol/dele-1.cgi?t=" + carol[1], "carol:c:pw").find("Message deleted"), std::string::npos);
  EXPECT_TRUE(Files("mail/carol").empty());
}

TEST_F(WebMail, OnlyGetIsServed) {
  // GETX shows that the whole method word is compared and not just its first three letters.
  for (const char* method : {"POST", "HEAD", "PUT", "GETX"}) {
    std::string response = Request(std::string(method) + " / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(response.substr(0, 26), "HTTP/1.0 400 Bad request\r\n") << method;
    EXPECT_NE(response.find(kSafety), std::string::npos) << method;
    EXPECT_EQ(response.substr(response.find("\r\n\r\n")), "\r\n\r\n<html><body>Bad HTTP 1.0 request</body></html>")
        << method;
  }
  // Valid credentials do not change the answer for another method.
  EXPECT_EQ(Request("POST /bob HTTP/1.0\r\nAuthorization: Basic " + Base64("bob:pw") + "\r\n\r\n").substr(0, 26),
            "HTTP/1.0 400 Bad request\r\n");
  EXPECT_EQ(Request("get / HTTP/1.0\r\n\r\n").substr(0, 17), "HTTP/1.0 200 OK\r\n") << "method case ignored";
}

TEST_F(WebMail, BytesAfterTheFirstReadAreNoSecondRequest) {
  // The rest of a long request (past the first 1024 bytes) is read while a
  // message of some megabytes is still being streamed.
  const std::string line(200, 'x');
  // The file is written in its stored form while the expected text grows beside it, so each line
  // is 203 bytes on disk and 202 on the wire.
  std::string stored = "Subject: big\r\r\n\r\r\n", wire = "Subject: big\r\n\r\n";
  stored.reserve(5 << 20);
  wire.reserve(5 << 20);
  while (stored.size() < (4u << 20)) {
    stored += line + "\r\r\n";
    wire += line + "\r\n";
  }
  server.WriteFile("mail/bob/20260101000000.in", stored);
  // The padding of 1500 bytes takes the request past the first read of 1024, leaving a rest that
  // arrives apart from its start.
  std::string request = "GET /bob/read-1.cgi HTTP/1.0\r\nAuthorization: Basic " + Base64("bob:pw") +
                        "\r\nX-Padding: " + std::string(1500, 'p') + "\r\n\r\n";
  Client c;
  ASSERT_TRUE(c.Connect(server.webmailPort));
  c.Send(request);
  std::string response = c.ReadToClose(60s);
  EXPECT_TRUE(c.PeerClosed());
  EXPECT_EQ(response.size(), kReadHead.size() + wire.size());
  // Searching from index 1 passes over the status line of the response itself.
  EXPECT_EQ(response.find("HTTP/1.0", 1), std::string::npos) << "no second response inside the message";
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
  EXPECT_TRUE(response == kReadHead + wire);
}

}  // namespace

// A page of another site cannot delete mail through the browser's stored
// credentials (an image or a link pointing at a delete page).
TEST_F(WebMail, DeletionFromAnotherSitesPageIsRefused) {
  PutMessages({"Subject: 1\r\n\r\na\r\n"});
  std::string host = "127.0.0.1:" + std::to_string(server.webmailPort);
  // Token and credentials are valid, so the Referer alone decides. The text stops before the blank
  // line, and each request adds its own Referer and then ends the header.
  std::string base = "GET /bob/dele-1.cgi?t=" + ListTokens("bob", "bob:pw")[1] + " HTTP/1.0\r\nHost: " + host +
                     "\r\nAuthorization: Basic " + Base64("bob:pw") + "\r\n";
  std::string refused = Request(base + "Referer: http://evil.test/page.html\r\n\r\n");
  EXPECT_EQ(refused.substr(0, 25), "HTTP/1.0 400 Bad request\r");
  EXPECT_EQ(Files("mail/bob").size(), 1u);
  // The Referer names the same host and port as the Host field, and the same token is accepted
  // after the refusal.
  std::string done = Request(base + "Referer: http://" + host + "/bob\r\n\r\n");
  EXPECT_NE(done.find("Message deleted"), std::string::npos) << done;
  EXPECT_TRUE(Files("mail/bob").empty());
}

// The reading view through curl: decoded header fields and text, escaped;
// the attachment's link downloads exactly its bytes under a safe name; a
// link with a wrong token sends nothing.
TEST_F(WebMail, ViewPageAndDownloadOfAnAttachment) {
  std::string binary;
  // As 31 is odd, any 256 bytes in a row hold every byte value once, NUL, CR and LF among them, so
  // a conversion of text anywhere on the way would show.
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 31L) % 256));
  std::string b64 = Base64(binary);
  // Breaks the base64 into lines of 76 characters. The step is 78 because each insertion adds two:
  // the second break goes in at 154, which is 78 plus 76.
  for (std::size_t at = 76; at < b64.size(); at += 78) b64.insert(at, "\r\n");
  // The subject is two encoded words on a folded line, and the white space between them is not
  // part of the text. In the body "he=" at a line end is a soft break, so "he=\r\nre" reads
  // "here".
  PutMessages({"From: =?ISO-8859-1?Q?Ren=E9?= <rene@example.org>\r\nTo: bob@example.org\r\n"
               "Subject: =?UTF-8?B?5pyI5Lqk?=\r\n =?UTF-8?B?5rGH5oql?=\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
               "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
               "caf=C3=A9 <script>alert(1)</script> a long line broken he=\r\nre\r\n--b\r\n"
               "Content-Type: application/octet-stream\r\n"
               "Content-Disposition: attachment; filename=\"../x\\\".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
               b64 + "\r\n--b--\r\n"});
  const std::string subject = "\xE6\x9C\x88\xE4\xBA\xA4\xE6\xB1\x87\xE6\x8A\xA5";
  EXPECT_NE(Get("/bob", "bob:pw").find("<td>" + subject + "</td><td>Ren\xC3\xA9 (rene@example.org)</td>"),
            std::string::npos);

  std::string view = Curl("-u bob:pw " + Url("/bob/view-1.cgi"));
  EXPECT_EQ(view.substr(0, kUtf8Head.size() + kUtf8BodyStart.size()), kUtf8Head + kUtf8BodyStart);
  EXPECT_NE(view.find("<table id=\"headers\"><tr><th>From</th><td>Ren\xC3\xA9 &lt;rene@example.org&gt;</td></tr>"
                      "<tr><th>To</th><td>bob@example.org</td></tr><tr><th>Subject</th><td>" +
                      subject + "</td></tr></table>"),
            std::string::npos)
      << view;
  EXPECT_NE(view.find("<pre id=\"text\">caf\xC3\xA9 &lt;script&gt;alert(1)&lt;/script&gt; a long line broken here</pre>"),
            std::string::npos)
      << view;
  EXPECT_EQ(view.find("<script"), std::string::npos);
  // The attachment is the second part, hence p=2. The ampersand is an entity in the page, so the
  // link used below is put together again with a plain one.
  const std::string item = "<li><a href=\"/bob/part-1.cgi?p=2&amp;t=";
  std::size_t at = view.find(item);
  ASSERT_NE(at, std::string::npos) << view;
  std::size_t end = view.find('"', at + item.size());
  EXPECT_NE(view.find("\">../x&quot;.bin</a> (application/octet-stream, 70000 bytes)</li>"), std::string::npos) << view;
  std::string token = view.substr(at + item.size(), end - at - item.size());

  // curl writes the body as sent; the header lines come on their own.
  std::string body = server.Path("download.bin");
  // With -D - the header goes to standard output and with -o the body to a file, which keeps the
  // binary bytes out of the compared string.
  std::string head = Shell("curl -s -D - -o '" + body + "' -u bob:pw '" + Url("/bob/part-1.cgi?p=2&t=" + token) + "'");
  // The plain name loses its path and its quote, giving x.bin; the extended one keeps the quote as
  // %22.
  EXPECT_EQ(head, "HTTP/1.0 200 OK\r\nServer: Larkpost 1.0.0.1\r\n" + kSafety +
                      "Content-Type: application/octet-stream\r\n"
                      "Content-Disposition: attachment; filename=\"x.bin\"; filename*=UTF-8''x%22.bin\r\n\r\n");
  EXPECT_TRUE(server.ReadFile("download.bin") == binary) << "the attachment's bytes, exactly";

  std::string wrong = token;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  // The middle case sends the unchanged token with another part number, so it shows that a token
  // is good for one part only. The s suffix on the last makes all elements std::string, which the
  // braced list needs.
  for (const std::string& query : {"?p=2&t=" + wrong, "?p=1&t=" + token, "?p=2"s}) {
    std::string refused = Curl("-u bob:pw '" + Url("/bob/part-1.cgi" + query) + "'");
    EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.0 403 Forbidden") << query;
  }
}
