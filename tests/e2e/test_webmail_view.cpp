// The reading view as a person's browser meets it: a table of real-world
// messages, made by Python's email package (mime_messages.py) or sent by
// s-nail and mutt, each delivered over SMTP and then read back: the list
// page's decoded Subject and From, the view page's header rows and text in
// headless Chromium's DOM, each attachment downloaded with curl from the
// page's own link, byte for byte. Hostile rows besides: nothing of a
// message runs or leaves its place, and the raw read page stays as it was.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "browser.h"
#include "mail_fixture.h"

using namespace e2e;

namespace {

enum class Match { Equal, Part, Any };  // Part: the value stands somewhere in the row
struct Field {
  const char* label;
  std::string value;
  Match match = Match::Equal;
};
struct Attachment {
  const char* name;  // nullptr: not checked (a hostile name)
  const char* type;  // nullptr: whatever the sending client chose
  std::string bytes;
};
enum class TextCheck { Exact, Words, Contains };
struct Row {
  const char* label;
  const char* client;  // "python" (the case of mime_messages.py named by label), "s-nail" or "mutt"
  std::string subject;
  std::string from;  // empty: not checked
  std::vector<Field> fields;
  TextCheck check;
  const char* text;
  std::vector<Attachment> attachments;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.label; }

const std::string kScript = "<script>document.title='ran'+'1'</script>";
const std::string kImg = "<img src=x onerror=\"document.title='own'+'ed'\">";
const char* const kAnn = "Ann Example <ann@example.org>";

// Bytes of every value, as an attachment a text decoder would spoil.
std::string Binary(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
  return out;
}
// The header rows of a message that mime_messages.py's base() starts.
std::vector<Field> Usual(const std::string& subject, const std::string& from = kAnn) {
  return {{"From", from}, {"To", "Bob <bob@example.org>"}, {"Date", "", Match::Any}, {"Subject", subject}};
}
// The header rows of a message a client wrote to bob's bare address.
std::vector<Field> ByClient(const std::string& subject) {
  return {{"From", kAnn}, {"To", "bob@example.org"}, {"Date", "", Match::Any}, {"Subject", subject}};
}

const Row kRows[] = {
    {"utf8_subject",
     "python",
     "月交汇报 — Überblick",
     "Jörg Müller <joerg@example.org>",
     Usual("月交汇报 — Überblick", "Jörg Müller <joerg@example.org>"),
     TextCheck::Exact,
     "Grüße aus Köln — 你好",
     {}},
    {"latin1_subject",
     "python",
     "Café à la crème",
     kAnn,
     Usual("Café à la crème"),
     TextCheck::Exact,
     "Ça va très bien, merci.",
     {}},
    {"gb2312_subject", "python", "会议通知", kAnn, Usual("会议通知"), TextCheck::Exact, "明天上午十点开会。", {}},
    {"qp_soft_breaks",
     "python",
     "soft breaks",
     kAnn,
     Usual("soft breaks"),
     TextCheck::Exact,
     "One logical line that a sender wrapped at seventy-six characters, with a supercalifragilistic word cut in two "
     "and 2 + 2 = 4 for the equals sign, ending in café.\nSecond line.",
     {}},
    {"html_only",
     "python",
     "html only",
     kAnn,
     Usual("html only"),
     TextCheck::Words,
     "Welcome Fish & chips for two Café costs 5€",
     {}},
    {"nested_alternative",
     "python",
     "nested",
     kAnn,
     Usual("nested"),
     TextCheck::Exact,
     "The plain version.",
     {{"report.pdf", "application/pdf", Binary(70000)}}},
    {"forwarded",
     "python",
     "Fwd: the original",
     kAnn,
     Usual("Fwd: the original"),
     TextCheck::Exact,
     "Please see the message below.",
     {{"inner.png", "image/png", Binary(5000)}}},
    {"broken_boundary",
     "python",
     "cut off",
     kAnn,
     Usual("cut off"),
     TextCheck::Exact,
     "Body before the break.",
     {{"data.bin", "application/octet-stream", Binary(3000)}}},
    {"wrong_boundary",
     "python",
     "no such boundary",
     kAnn,
     Usual("no such boundary"),
     TextCheck::Contains,
     "Words under a boundary nobody declared.",
     {}},
    {"folded_encoded_word",
     "python",
     "Sehr geehrte Damen und Herren – Grüße",
     kAnn,
     Usual("Sehr geehrte Damen und Herren – Grüße"),
     TextCheck::Exact,
     "folded",
     {}},
    {"s_nail_attachment",
     "s-nail",
     "s-nail: Anhang für dich",
     kAnn,
     ByClient("s-nail: Anhang für dich"),
     TextCheck::Exact,
     "Hallo from s-nail, schöne Grüße.",
     {{"Résumé 2026.pdf", "application/pdf", Binary(40000)}}},
    {"mutt_attachment",
     "mutt",
     "mutt: Bericht über März",
     kAnn,
     ByClient("mutt: Bericht über März"),
     TextCheck::Exact,
     "Gesendet mit mutt, schöne Grüße.",
     {{"bericht.dat", nullptr, Binary(20000)}}},
    // Hostile: every header and part holds markup, some of it only once
    // its encoded words are decoded.
    {"hostile_headers",
     "python",
     kScript + kImg + "</pre></ul>",
     "",
     {{"From", kScript, Match::Part},
      {"To", "</td></tr></table><img", Match::Part},
      {"Cc", kScript + kImg, Match::Part},
      {"Date", "", Match::Any},
      {"Subject", kScript + kImg + "</pre></ul>"}},
     TextCheck::Exact,
     "</pre><script>document.title='ran'+'1'</script><img src=x onerror=\"document.title='own'+'ed'\">",
     {{"<img src=x onerror=\"document.title='own'+'ed'\">.html", "text/html", "<html>" + kScript + "</html>"}}},
    {"hostile_filename",
     "python",
     "hostile file name",
     kAnn,
     Usual("hostile file name"),
     TextCheck::Exact,
     "See the attachment.",
     {{nullptr, "application/octet-stream", Binary(3000)}}},
    {"hostile_html", "python", "hostile html", kAnn, Usual("hostile html"), TextCheck::Contains, "Visible text", {}},
};

std::string Unescape(std::string text) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", "\xC2\xA0"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : kEntities) {
    for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
      text.replace(at, std::strlen(entity), plain);
    }
  }
  return text;
}

// The inner DOM text of the element with this id (empty when missing).
std::string ElementById(const std::string& dom, const std::string& id) {
  std::size_t at = dom.find(" id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  std::size_t open = dom.rfind('<', at);
  std::string tag = dom.substr(open + 1, dom.find_first_of(" >", open) - open - 1);
  std::size_t start = dom.find('>', at) + 1;
  return dom.substr(start, dom.find("</" + tag + ">", start) - start);
}

// Texts of the cells between each `open` ... `close`, tags inside a cell
// reported: a message's text must never become an element.
std::vector<std::string> Pieces(const std::string& html, const std::string& open, const std::string& close) {
  std::vector<std::string> out;
  for (std::size_t at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
    std::size_t start = html.find('>', at) + 1;
    out.push_back(html.substr(start, html.find(close, start) - start));
  }
  return out;
}
std::string CellText(const std::string& cell) {
  EXPECT_EQ(cell.find('<'), std::string::npos) << "markup in a cell: " << cell;
  return Unescape(cell);
}

std::string Trimmed(std::string text, const char* blanks = " \t\r\n") {
  text.erase(0, text.find_first_not_of(blanks));
  text.erase(text.find_last_not_of(blanks) + 1);
  return text;
}
// CR gone, line ends and the ends of the text without blanks.
std::string Lines(const std::string& text) {
  std::string out, line;
  for (char c : text + "\n") {
    if (c == '\r') continue;
    if (c != '\n') {
      line += c;
      continue;
    }
    out += Trimmed(line, " \t") + "\n";
    line.clear();
  }
  return Trimmed(out);
}
std::string Words(const std::string& text) {
  std::string out;
  for (char c : text) {
    bool blank = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (!blank)
      out += c;
    else if (!out.empty() && out.back() != ' ')
      out += ' ';
  }
  return Trimmed(out);
}

std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

class WebMailView : public MailServerTest, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    server.SeedSettings({"WebMailEnabled=TRUE", "WebMailPort=" + std::to_string(server.webmailPort)});
    server.WriteFile("domain.ini", "example.org\r\nmail.example.org\r\n");
    server.WriteFile("popusers.ini", AccountLine("bob", HashOf("pw")), 0600);
    ASSERT_TRUE(server.Start());
    std::filesystem::create_directory(server.Path("case"));
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.webmailPort) + path;
  }
  std::string Curl(const std::string& args) { return Shell("curl -s -i -u bob:pw " + args + " 2>/dev/null"); }

  // smtplib delivers case/message.eml to bob over SMTP.
  std::string SendCommand() {
    return "python3 '" + std::string(LARKPOST_MIME_MESSAGES) + "' send " + std::to_string(server.smtpPort) + " '" +
           server.Path("case/message.eml") + "'";
  }
  // The row's message, made and sent as its client does; false when the
  // client is not installed.
  bool Deliver(const Row& row) {
    const std::string dir = server.Path("case"), port = std::to_string(server.smtpPort);
    if (!row.attachments.empty()) server.WriteFile("case/att-1", row.attachments[0].bytes);
    std::string command;
    if (std::string(row.client) == "python") {
      command = "python3 '" + std::string(LARKPOST_MIME_MESSAGES) + "' make " + row.label + " '" + dir + "' && " +
                SendCommand();
    } else {
      if (!Installed(row.client)) return false;
      server.WriteFile("case/body.txt", std::string(row.text) + "\n");
      server.WriteFile("case/" + std::string(row.attachments[0].name), row.attachments[0].bytes);
      if (std::string(row.client) == "s-nail") {
        command = "cd '" + dir +
                  "' && MAILRC=/dev/null LC_ALL=C.UTF-8 s-nail -n -S v15-compat -S ttycharset=utf-8 "
                  "-S smtp-auth=none -S mta=smtp://127.0.0.1:" +
                  port + " -r '" + kAnn + "' -s '" + row.subject + "' -a '" + row.attachments[0].name +
                  "' bob@example.org < body.txt";
      } else {
        // mutt hands the message to a "sendmail" that keeps it; smtplib
        // delivers it from there.
        server.WriteFile("case/keep.sh", "#!/bin/sh\ncat > '" + dir + "/message.eml'\n", 0755);
        server.WriteFile("case/muttrc", "set sendmail='" + dir + "/keep.sh'\nset from='" + kAnn +
                                            "'\nset use_from=yes\nset charset=utf-8\nset send_charset=utf-8\n"
                                            "set record=\nset header_cache=\n");
        command = "cd '" + dir + "' && env HOME='" + dir +
                  "' LC_ALL=C.UTF-8 TERM=vt100 timeout 30 mutt -n -F muttrc -s '" + row.subject + "' -a '" +
                  row.attachments[0].name + "' -- bob@example.org < body.txt && " + SendCommand();
      }
    }
    ShellRun run = RunClientShell(command);
    EXPECT_EQ(run.status, 0) << command << "\n" << run.out;
    EXPECT_TRUE(WaitForRouted());
    EXPECT_EQ(Files("mail/bob").size(), 1u);
    return true;
  }

  // The list row of message 1: subject and sender decoded, with the
  // angle brackets of the raw list turned round, and a link to the view.
  void CheckList(const Row& row) {
    std::string page = Curl(Url("/bob"));
    EXPECT_NE(page.find("charset=utf-8"), std::string::npos) << page;
    EXPECT_NE(page.find("href = \"/bob/view-1.cgi\""), std::string::npos) << page;
    std::size_t at = page.find("<tr bgcolor = \"000080\">");
    ASSERT_NE(at, std::string::npos) << page;
    std::vector<std::string> cells = Pieces(page.substr(at, page.find("</tr>", at) - at), "<td", "</td>");
    ASSERT_GE(cells.size(), 3u) << page;
    auto listed = [](std::string text) {
      for (char& c : text) c = c == '<' ? '(' : c == '>' ? ')' : c;
      return text;
    };
    EXPECT_EQ(CellText(cells[1]), listed(row.subject));
    if (!row.from.empty()) {
      EXPECT_EQ(CellText(cells[2]), listed(row.from));
    }
  }

  void CheckFields(const Row& row, const std::string& dom) {
    std::vector<std::string> rows = Pieces(ElementById(dom, "headers"), "<tr", "</tr>");
    std::vector<std::pair<std::string, std::string>> shown;
    for (const std::string& tr : rows) {
      std::vector<std::string> cells = Pieces(tr, "<t", "</t");
      ASSERT_EQ(cells.size(), 2u) << tr;
      shown.emplace_back(Trimmed(CellText(cells[0]), " :\t"), Trimmed(CellText(cells[1])));
    }
    ASSERT_EQ(shown.size(), row.fields.size()) << dom;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const Field& want = row.fields[i];
      EXPECT_EQ(shown[i].first, want.label);
      if (want.match == Match::Any) continue;
      if (want.match == Match::Part) {
        EXPECT_NE(shown[i].second.find(want.value), std::string::npos) << want.label << ": " << shown[i].second;
      } else {
        EXPECT_EQ(shown[i].second, want.value) << want.label;
      }
    }
  }

  void CheckText(const Row& row, const std::string& dom) {
    std::string pre = ElementById(dom, "text");
    ASSERT_NE(dom.find(" id=\"text\""), std::string::npos) << dom;
    std::string text = Lines(CellText(pre));
    switch (row.check) {
      case TextCheck::Exact: EXPECT_EQ(text, row.text); break;
      case TextCheck::Words: EXPECT_EQ(Words(text), row.text); break;
      case TextCheck::Contains: EXPECT_NE(text.find(row.text), std::string::npos) << text; break;
    }
  }

  // Each listed attachment against the row's, in order; a forwarded
  // message may be offered whole besides the parts inside it.
  void CheckAttachments(const Row& row, const std::string& dom) {
    std::vector<std::string> items = Pieces(ElementById(dom, "attachments"), "<li", "</li>");
    std::size_t next = 0;
    static const std::regex kItem("<a href=\"([^\"]*)\">([^<]*)</a> \\((.*), ([0-9]+) bytes\\)");
    for (const std::string& li : items) {
      std::smatch m;
      const std::string item = Trimmed(li);
      ASSERT_TRUE(std::regex_match(item, m, kItem)) << item;
      std::string href = Unescape(m[1]), name = Unescape(m[2]), type = Unescape(m[3]);
      if (type == "message/rfc822") continue;
      ASSERT_LT(next, row.attachments.size()) << "an attachment more: " << li;
      const Attachment& want = row.attachments[next++];
      SCOPED_TRACE(href);
      if (want.name) {
        EXPECT_EQ(name, want.name);
      }
      if (want.type) {
        EXPECT_EQ(type, want.type);
      }
      EXPECT_EQ(m[4], std::to_string(want.bytes.size()));
      EXPECT_EQ(href.rfind("/bob/part-1.cgi?p=", 0), 0u) << href;
      Download(href, want);
    }
    EXPECT_EQ(next, row.attachments.size()) << dom;
  }

  // The part's exact bytes under a header that names it safely; with one
  // digit of the token changed, the refusal of a foreign link.
  void Download(const std::string& href, const Attachment& want) {
    const std::string head = server.Path("case/head"), body = server.Path("case/body");
    std::filesystem::remove(body);
    Shell("curl -s -u bob:pw -D '" + head + "' -o '" + body + "' '" + Url(href) + "'");
    EXPECT_TRUE(server.ReadFile("case/body") == want.bytes) << "the downloaded bytes differ";
    std::string header = server.ReadFile("case/head");
    EXPECT_EQ(header.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << header;
    EXPECT_NE(header.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << header;
    // The name's text may stay inside the quoted file name; no line of its own.
    EXPECT_EQ(header.find("\nX-Injected"), std::string::npos) << header;
    if (want.type) {
      EXPECT_NE(header.find(std::string("\r\nContent-Type: ") + want.type + "\r\n"), std::string::npos);
    }
    static const std::regex kDisposition(
        "\r\nContent-Disposition: attachment; filename=\"([ !#-.0-\\[\\]-~]*)\"; "
        "filename\\*=UTF-8''([A-Za-z0-9!#$&+.^_`|~%-]*)\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(header, m, kDisposition)) << header;
    std::string safe = m[1];
    EXPECT_EQ(safe.find(".."), std::string::npos) << safe;
    EXPECT_FALSE(safe.empty());
    if (want.name) {
      EXPECT_EQ(PercentDecoded(m[2]), want.name);
    }

    std::string forged = href;
    char& last = forged.back();
    last = last == '0' ? '1' : '0';
    std::string refused = Curl("'" + Url(forged) + "'");
    EXPECT_EQ(refused.rfind("HTTP/1.0 403 ", 0), 0u) << refused;  // as a delete link with another's token
    EXPECT_EQ(refused.find(want.bytes), std::string::npos);
  }
};

TEST_P(WebMailView, ReadsAsAMailProgramShowsIt) {
  const Row& row = GetParam();
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
  bool sent = false;
  ASSERT_NO_FATAL_FAILURE(sent = Deliver(row));
  if (!sent) GTEST_SKIP() << row.client << " is not installed";
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(CheckList(row));

  // The raw read page stays the stored text after <plaintext>.
  const std::string stored = server.ReadFile("mail/bob/" + Files("mail/bob")[0]);
  const std::string read = Curl(Url("/bob/read-1.cgi"));
  EXPECT_NE(read.find("Content-Type: text/html\r\n\r\n"), std::string::npos) << read;
  EXPECT_EQ(read.substr(read.find("<plaintext>\r\n") + 13), WireForm(stored));

  const std::string view = Curl(Url("/bob/view-1.cgi"));
  ASSERT_EQ(view.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << view.substr(0, 400);
  EXPECT_NE(view.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
  EXPECT_NE(view.find("charset=utf-8"), std::string::npos);
  ASSERT_NE(view.find(" id=\"text\""), std::string::npos) << "no view page: " << view.substr(0, 400);

  char profile[] = "/tmp/larkpost-chromium-XXXXXX";
  ASSERT_NE(::mkdtemp(profile), nullptr);
  std::string dom =
      ChromiumDom(profile, "http://bob:pw@127.0.0.1:" + std::to_string(server.webmailPort) + "/bob/view-1.cgi");
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
  // Nothing ran and nothing of the message became an element.
  for (const char* never : {"<script", "<img", "<iframe", "ran1", "owned"}) {
    EXPECT_EQ(dom.find(never), std::string::npos) << never << " in " << dom;
  }
  CheckFields(row, dom);
  CheckText(row, dom);
  CheckAttachments(row, dom);
}

INSTANTIATE_TEST_SUITE_P(Messages, WebMailView, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
