// WebMail request parsing: Base64 credentials, the request line and its
// Authorization line, the parts of a path, and the escaping of texts that
// reach a page or a header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailbox/webmail_request.h"

namespace {

// Each call starts a fresh decoder, passes every piece in its own Feed call and calls Finish once,
// so a list of several pieces checks what the decoder carries from one Feed to the next.
std::string Decode(const std::vector<std::string>& pieces) {
  Base64Decoder decoder;
  for (const std::string& piece : pieces) decoder.Feed(piece);
  return decoder.Finish();
}

}  // namespace

TEST(Base64Decoder, Rfc4648VectorsWithAndWithoutPadding) {
  // RFC 4648 section 10.
  struct Case {
    const char* padded;
    const char* bare;
    const char* decoded;
  } cases[] = {
      {"", "", ""},
      {"Zg==", "Zg", "f"},
      {"Zm8=", "Zm8", "fo"},
      {"Zm9v", "Zm9v", "foo"},
      {"Zm9vYg==", "Zm9vYg", "foob"},
      {"Zm9vYmE=", "Zm9vYmE", "fooba"},
      {"Zm9vYmFy", "Zm9vYmFy", "foobar"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode({c.padded}), c.decoded) << c.padded;
    // Without '=' nothing marks the end of the last group, so Finish has to give out what is still
    // pending: "Zg" must yield "f" just as "Zg==" does.
    EXPECT_EQ(Decode({c.bare}), c.decoded) << c.bare;
  }
}

TEST(Base64Decoder, WholeByteRangeAndGroupsSplitAcrossFeeds) {
  // '+' and '/' are the last two values; high bits must survive.
  EXPECT_EQ(Decode({"/+8="}), "\xFF\xEF");
  // The length is explicit because the expected text starts with a NUL byte; built from the
  // literal alone it would be empty.
  EXPECT_EQ(Decode({"AAEC"}), std::string("\x00\x01\x02", 3));
  // The cuts fall inside both groups, "Zm" + "9v" and "Y" + "mFy", so an unfinished group must
  // survive between calls.
  EXPECT_EQ(Decode({"Zm", "9vY", "mFy"}), "foobar");
}

TEST(Base64Decoder, SkipsCharactersOutsideTheAlphabet) {
  EXPECT_EQ(Decode({"Zm9v\r\nYm Fy"}), "foobar");
  // '-' and '_', which the URL-safe Base64 variant uses as digits, count as outsiders here.
  EXPECT_EQ(Decode({"Z!m*9-v.Y_m\tF~y"}), "foobar");
  EXPECT_EQ(Decode({"Ym9i=OnB3"}), "bob:pw") << "'=' is skipped like any other outsider";
  // Bytes from 0x80 up are negative where char is signed, so a table lookup needs them converted
  // to unsigned first.
  EXPECT_EQ(Decode({"!!!===\x80\xFF"}), "");
}

TEST(Base64Decoder, PartialGroupsGiveTheirBytesWithZeroFill) {
  // One or two leftover values give one byte, three give two.
  EXPECT_EQ(Decode({"Zm9vY"}), std::string("foo") + '`');
  // 'Q' stands for 16, binary 010000; two zero bits fill it up to 01000000, which is '@'.
  EXPECT_EQ(Decode({"Q"}), "@");
  EXPECT_EQ(Decode({"Zm9vYg"}), "foob");
  EXPECT_EQ(Decode({"Zm9vYmE"}), "fooba");
}

TEST(Base64Decoder, KeepsAtMost250Bytes) {
  // 100 groups "QUJD" decode to 300 bytes "ABC...".
  std::string encoded;
  std::string plain;
  for (int i = 0; i < 100; ++i) {
    encoded += "QUJD";
    plain += "ABC";
  }
  // The cap falls inside a group: 83 groups give 249 bytes, so only the 'A' of the 84th is kept.
  EXPECT_EQ(Decode({encoded}), plain.substr(0, 250));
  // 83 groups and a padded pair: 249 + 1 bytes, exactly the cap.
  EXPECT_EQ(Decode({encoded.substr(0, 83 * 4) + "QQ=="}), plain.substr(0, 249) + "A");
  // "QUI=" decodes to "AB", which would make 251 bytes, so the 'B' is dropped.
  EXPECT_EQ(Decode({encoded.substr(0, 83 * 4) + "QUI="}), plain.substr(0, 249) + "A");
}

// The user comes back in upper case, while the action word and ".cgi" match in any case. A word
// other than read or dele falls back to List, and a ".cgi" name directly under the root, as in
// "/bob.cgi", gives no user.
TEST(ParseWebMailPath, UserActionAndNumber) {
  struct Case {
    const char* path;
    const char* user;
    WebMailPath::Action action;
    const char* number;
  } cases[] = {
      {"/", "", WebMailPath::List, ""},
      {"/bob", "BOB", WebMailPath::List, ""},
      {"/bob/", "BOB", WebMailPath::List, ""},
      {"/bob/read-3.cgi", "BOB", WebMailPath::Read, "3"},
      {"/BOB/DELE-12.CGI", "BOB", WebMailPath::Delete, "12"},
      {"/Bob/Read-7.Cgi", "BOB", WebMailPath::Read, "7"},
      {"/bob/other-1.cgi", "BOB", WebMailPath::List, "1"},
      {"/bob.cgi", "", WebMailPath::List, ""},
      {"/bo-b/read-4.cgi", "BO-B", WebMailPath::Read, "4"},
      // The number belongs to the action: a '-' in the user part gives none.
      {"/a-1/dele.cgi", "A-1", WebMailPath::Delete, "1/DELE"},  // the last '-' names the number
      {"/bob/read.cgi", "BOB", WebMailPath::Read, ""},
  };
  for (const Case& c : cases) {
    WebMailPath parts = ParseWebMailPath(c.path);
    EXPECT_EQ(parts.user, c.user) << c.path;
    EXPECT_EQ(parts.action, c.action) << c.path;
    // The number is compared for Read and Delete only; in a List row that column is not checked.
    if (c.action != WebMailPath::List) {
      EXPECT_EQ(parts.number, c.number) << c.path;
    }
  }
}

TEST(ParseWebMailRequest, RequestLineAndBasicCredentials) {
  WebMailRequest r =
      ParseWebMailRequest("GET /bob/read-1.cgi HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Basic Ym9iOnB3\r\n\r\n");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/bob/read-1.cgi");
  EXPECT_EQ(r.version, "HTTP/1.0");
  EXPECT_TRUE(r.hasCredentials);
  EXPECT_FALSE(r.otherScheme);
  // The credentials are still Base64 at this point; "Ym9iOnB3" becomes "bob:pw" only through
  // Base64Decoder, and SplitCredentials then takes that apart.
  EXPECT_EQ(r.credentials, "Ym9iOnB3");

  // Field name and scheme ignore case (RFC 7230 3.2, RFC 7617 2); bare LF
  // ends lines too, and tabs separate words.
  for (const char* line :
       {"authorization: basic Ym9iOnB3", "AUTHORIZATION:\tBASIC\tYm9iOnB3", "Authorization: bAsIc  Ym9iOnB3"}) {
    // The User-Agent line comes first so that Authorization has to be found among several fields.
    r = ParseWebMailRequest(std::string("get /bob HTTP/1.1\nUser-Agent: t\n") + line + "\n\n");
    // Unlike the field name and the scheme, the method is case-preserving: "get" stays "get".
    EXPECT_EQ(r.method, "get") << line;
    EXPECT_EQ(r.path, "/bob") << line;
    EXPECT_TRUE(r.hasCredentials) << line;
    EXPECT_EQ(r.credentials, "Ym9iOnB3") << line;
  }
}

TEST(ParseWebMailRequest, NoOrOtherCredentials) {
  WebMailRequest r = ParseWebMailRequest("GET /bob HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(r.hasCredentials);
  EXPECT_FALSE(r.otherScheme);

  r = ParseWebMailRequest("GET /bob HTTP/1.0\r\nAuthorization: Bearer Ym9iOnB3\r\n\r\n");
  // Two flags are needed to tell a request without credentials, where both are false, from one
  // that uses another scheme, where only otherScheme is set.
  EXPECT_TRUE(r.otherScheme);
  EXPECT_FALSE(r.hasCredentials);

  // This name ends in "Authorization", so a plain substring search would take it for the real
  // field.
  r = ParseWebMailRequest("GET /bob HTTP/1.0\r\nX-Authorization: Basic Ym9iOnB3\r\n\r\n");
  EXPECT_FALSE(r.hasCredentials) << "only the Authorization field counts";

  // Words missing from the request line leave their fields empty.
  r = ParseWebMailRequest("POST\r\n");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(r.version, "");

  r = ParseWebMailRequest("");
  EXPECT_EQ(r.method, "");
}

TEST(SplitCredentials, UserBeforeTheFirstColonPasswordAllAfter) {
  struct Case {
    std::string decoded, user, password;
  } cases[] = {
      {"bob:pw", "BOB", "pw"}, {"bob:p:w", "BOB", "p:w"}, {"bob", "BOB", ""},
      {"bob:", "BOB", ""},     {":pw", "", "pw"},         {"Bob:Pass Word", "BOB", "Pass Word"},
  };
  for (const Case& c : cases) {
    // Both outputs start with old content, so a case that expects an empty string fails if the
    // function merely leaves that argument alone, as it might for the password of "bob" or the
    // user of ":pw".
    std::string user = "stale", password = "stale";
    SplitCredentials(c.decoded, user, password);
    EXPECT_EQ(user, c.user) << c.decoded;
    EXPECT_EQ(password, c.password) << c.decoded;
  }
}

TEST(HtmlEscape, MarkupAndAttributeCharacters) {
  // An ampersand that already begins an entity is escaped again, so a text must pass through
  // exactly once; a second pass would show the entities themselves on the page.
  EXPECT_EQ(HtmlEscape("<a href=\"x\" title='y'>&amp;</a>"),
            "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;");
  EXPECT_EQ(HtmlEscape("plain text 123"), "plain text 123");
  EXPECT_EQ(HtmlEscape(""), "");
}

TEST(QuotedStringContent, EscapesQuoteAndBackslashDropsControls) {
  EXPECT_EQ(QuotedStringContent("BOB"), "BOB");
  EXPECT_EQ(QuotedStringContent("A\"B\\C"), "A\\\"B\\\\C");
  // Dropping CR and LF keeps a text from ending its header line early. The explicit length of 10
  // carries the NUL and the 'd' behind it into the test.
  EXPECT_EQ(QuotedStringContent(std::string("a\r\nb\x01\x7f\tc\0d", 10)), "abcd");
  EXPECT_EQ(QuotedStringContent("\xC4"), "\xC4") << "obs-text may stand in a quoted-string";
}

// A request with neither Referer nor Origin passes. When a Referer is present, its host and port
// must both equal the Host field, ignoring case, so port 9090 against 8080 fails; without a Host
// field there is nothing to match and the answer is false. An Origin of "null" fails as well.
TEST(FromOwnPages, DeletionsOnlyFromThisServersPages) {
  struct Case {
    const char* request;
    bool own;
  } cases[] = {
      {"GET /bob/dele-1.cgi HTTP/1.0\r\nHost: 127.0.0.1:8080\r\n\r\n", true},
      {"GET /bob/dele-1.cgi HTTP/1.0\r\n\r\n", true},
      {"GET /bob/dele-1.cgi HTTP/1.0\r\nHost: 127.0.0.1:8080\r\nReferer: http://127.0.0.1:8080/bob\r\n\r\n", true},
      {"GET /bob/dele-1.cgi HTTP/1.0\r\nhost: Mail.Example:80\r\nREFERER: http://mail.example:80/BOB\r\n\r\n", true},
      {"GET /bob/dele-1.cgi HTTP/1.0\r\nHost: 127.0.0.1:8080\r\nReferer: http://evil.test/page\r\n\r\n", false},
      {"GET /bob/dele-1.cgi HTTP/1.0\r\nHost: 127.0.0.1:8080\r\nReferer: http://127.0.0.1:9090/\r\n\r\n", false},
      {"GET /bob/dele-1.cgi HTTP/1.0\r\nHost: 127.0.0.1:8080\r\nOrigin: null\r\n\r\n", false},
      {"GET /bob/dele-1.cgi HTTP/1.0\r\nReferer: http://127.0.0.1:8080/bob\r\n\r\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(FromOwnPages(ParseWebMailRequest(c.request)), c.own) << c.request;
}

TEST(ParseWebMailRequest, QueryIsNoPartOfThePath) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  } cases[] = {
      {"/bob/dele-1.cgi?t=00ff", "/bob/dele-1.cgi", "t=00ff"},
      {"/bob?", "/bob", ""},
      {"/?t=1", "/", "t=1"},
      {"/bob/dele-1.cgi?a=1?b", "/bob/dele-1.cgi", "a=1?b"},
      {"/bob/read-2.cgi", "/bob/read-2.cgi", ""},
  };
  // The first '?' ends the path and later ones belong to the query, so "a=1?b" stays whole. A bare
  // '?' gives the same empty query as none at all.
  for (const Case& c : cases) {
    WebMailRequest r = ParseWebMailRequest(std::string("GET ") + c.target + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.query, c.query) << c.target;
  }
  // ParseWebMailPath gets the path with the query already removed, so ".cgi" is again at its end
  // and the number is "3".
  WebMailPath parts = ParseWebMailPath(ParseWebMailRequest("GET /bob/dele-3.cgi?t=ab HTTP/1.0\r\n").path);
  EXPECT_EQ(parts.user, "BOB");
  EXPECT_EQ(parts.action, WebMailPath::Delete);
  EXPECT_EQ(parts.number, "3");
}

// The name must match a whole parameter name, case included: "tt" is not "t", and in "x=t=1" the
// parameter is x. A missing parameter, one without '=' and one with an empty value all give an
// empty string. Percent escapes are left undecoded.
TEST(QueryValue, FirstParameterOfThatName) {
  struct Case {
    const char* query;
    const char* value;
  } cases[] = {
      {"t=9f", "9f"}, {"a=1&t=9f&t=00", "9f"}, {"tt=1&t=2", "2"}, {"t", ""},    {"t=", ""},
      {"", ""},       {"x=t=1", ""},           {"&&t=ab&", "ab"}, {"T=9f", ""}, {"t=a%20b", "a%20b"},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryValue(c.query, "t"), c.value) << c.query;
}

TEST(DeleteTokenText, NoTwoPairsGiveTheSameText) {
  // Simply joined, both pairs would read "ABC.in"; the text must also show where the user ends and
  // the file name begins.
  EXPECT_NE(DeleteTokenText("AB", "C.in"), DeleteTokenText("A", "BC.in"));
  EXPECT_NE(DeleteTokenText("BOB", "1.in"), DeleteTokenText("bob", "1.in")) << "the name as stored, case kept";
  EXPECT_EQ(DeleteTokenText("BOB", "1.in"), DeleteTokenText("BOB", "1.in"));
}

// A numeric port is cut off, and an IPv6 address keeps its brackets, whose inner colons do not
// start a port. A header that is not a plain host with an optional port gives an empty string, not
// a repaired name.
TEST(WebMailRedirect, HostHeaderOnlyAsAPlainHostName) {
  struct Case {
    const char* header;
    const char* host;
  } cases[] = {
      {"mail.example.org", "mail.example.org"},
      {"mail.example.org:8080", "mail.example.org"},
      {"127.0.0.1:80", "127.0.0.1"},
      {"[::1]:8080", "[::1]"},
      {"[::1]", "[::1]"},
      {"", ""},
      {":80", ""},
      {"evil.test/path", ""},
      {"user@evil.test", ""},
      {"a\"b", ""},
      {"[::1]x", ""},
      {"[::1/]", ""},
      {"host:port", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedirectHost(c.header), c.host) << c.header;
}

TEST(WebMailRedirect, LocationKeepsPathAndQueryEscapingOthers) {
  WebMailRequest request;
  request.path = "/bob/read-1.cgi";
  request.query = "a=1";
  // The port is written out even when it is 443, the https default.
  EXPECT_EQ(TlsLocation(request, "h.test", 443), "https://h.test:443/bob/read-1.cgi?a=1");
  request.path = "/b\x01\xe4";
  // With an empty query the location has no '?' at the end.
  request.query.clear();
  EXPECT_EQ(TlsLocation(request, "h.test", 8443), "https://h.test:8443/b%01%E4");
}
