// DKIM signing with the real binary: a key made by --dkim-key, the relay
// pointed at a sink of our own, and every captured message checked by an
// independent verifier (Python's dkimpy) that is handed the key record the
// command printed instead of looking it up in DNS.
#include <gtest/gtest.h>

#include <atomic>

#include "mail_fixture.h"
#include "smtp_sink.h"

using namespace e2e;

namespace {

// Prints "unsigned", or the signature's d=, s=, h= and c= and whether it
// verified. With "rewrap", first changes what relaxed canonicalisation
// forgives (RFC 6376 section 3.4.2, 3.4.4), as a receiver's MTA may: the
// whitespace after each header colon and inside body lines, and spaces added
// at line ends.
const char kVerifier[] = R"(import sys, dkim
msg = open(sys.argv[1], 'rb').read()
record = open(sys.argv[2], 'rb').read().strip()
if not msg.startswith(b'DKIM-Signature:'):
    print('unsigned'); sys.exit(0)
if len(sys.argv) > 3:
    head, body = msg.split(b'\r\n\r\n', 1)
    lines = head.split(b'\r\n')
    first = [i for i, l in enumerate(lines) if l[:1] not in (b' ', b'\t')][1]
    lines[first:] = [l if l[:1] in (b' ', b'\t') else l.replace(b':', b':  \t', 1) for l in lines[first:]]
    body = b'\r\n'.join(l.replace(b' ', b' \t') + b' \t' if l else l for l in body.split(b'\r\n'))
    msg = b'\r\n'.join(lines) + b'\r\n\r\n' + body
def dns(name, timeout=5):
    name = name.decode() if isinstance(name, bytes) else name
    return record if name.startswith('sel._domainkey.') else None
fields = msg.split(b'\r\n\r\n', 1)[0].split(b'\r\n')
n = 1
while n < len(fields) and fields[n][:1] in (b' ', b'\t'):
    n += 1
tags = dkim.util.parse_tag_value(b''.join(fields[:n]).split(b':', 1)[1])
print(' '.join(k.decode() + '=' + tags[k].decode().replace(' ', '').replace('\t', '')
               for k in (b'd', b's', b'c', b'h')), dkim.verify(msg, dnsfunc=dns))
)";

enum class KeyType { Rsa, Ed25519 };

struct Message {
  const char* label;
  std::string from;  // the From field's value
  std::string rest;  // the other fields, the empty line and the body
  bool rewrap;       // changed on the way as a receiver may
  // "unsigned", or the verifier's line: d, s, c, h and the verdict.
  std::string expected;
};

void PrintTo(const Message& m, std::ostream* out) { *out << m.label; }

const std::string kSigned7 = "c=relaxed/relaxed h=From:To:Subject:Date:Message-ID:MIME-Version:Content-Type:From True";
const std::string kPlainFields =
    "To: far@remote.test\r\nSubject: hello\r\nDate: Mon, 1 Jun 2026 10:00:00 +0000\r\n"
    "Message-ID: <1@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n";

class RelayDkim : public MailServerTest {
 protected:
  // Makes the key in the server's folder and keeps the record it printed.
  void MakeKey(KeyType type) {
    const ShellRun run = RunShell("cd '" + server.Dir() + "' && ASAN_OPTIONS=detect_leaks=0 '" + LARKPOST_BINARY +
                                  "' --dkim-key example.org sel" + (type == KeyType::Ed25519 ? " --ed25519" : ""));
    ASSERT_EQ(run.status, 0) << run.out;
    const std::size_t line = run.out.find("sel._domainkey.example.org. IN TXT ");
    ASSERT_NE(line, std::string::npos) << run.out;
    // The record's strings joined, as a resolver hands them over.
    std::string record;
    bool quoted = false;
    for (std::size_t i = line; i < run.out.size() && run.out[i] != '\n'; ++i) {
      if (run.out[i] == '"') {
        quoted = !quoted;
      } else if (quoted) {
        record += run.out[i];
      }
    }
    server.WriteFile("record.txt", record);
    server.WriteFile("verify.py", kVerifier);
    EXPECT_NE(run.out.find("example.org. IN TXT \"v=spf1 mx -all\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("_dmarc.example.org. IN TXT \"v=DMARC1; p=quarantine;"), std::string::npos) << run.out;
  }

  void StartSigning(const SmtpSink& sink, const std::string& helo = "relay.example.net") {
    StartServer({"HeloName=" + helo, "RelayHost=" + sink.HostPort(), "DkimSelector=sel", "DkimKeyFile=dkim-sel.key"});
  }

  // The message of a conversation as the receiver keeps it.
  static std::string Received(const std::string& conversation) {
    const std::size_t start = conversation.find("DATA\r\n");
    const std::size_t end = conversation.rfind("\r\n.\r\n");
    if (start == std::string::npos || end == std::string::npos || end < start) return "";
    std::string stuffed = conversation.substr(start + 6, end + 2 - start - 6), message;
    bool lineStart = true;
    for (char c : stuffed) {
      if (!(lineStart && c == '.')) message += c;
      lineStart = c == '\n';
    }
    return message;
  }

  std::string Verify(const std::string& message, bool rewrap = false) {
    server.WriteFile("captured.eml", message);
    // Debian's interpreter, which has the package; a first python3 on
    // PATH may be another one.
    std::string out = Shell("cd '" + server.Dir() + "' && /usr/bin/python3 verify.py captured.eml record.txt" +
                            (rewrap ? " rewrap" : "") + " 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The leading DKIM-Signature field with its continuation lines, or "".
  static std::string Signature(const std::string& message) {
    if (!message.starts_with("DKIM-Signature:")) return "";
    std::size_t end = message.find("\r\n");
    while (end != std::string::npos && (message[end + 2] == ' ' || message[end + 2] == '\t')) {
      end = message.find("\r\n", end + 2);
    }
    return message.substr(0, end + 2);
  }

  std::vector<std::string> SpoolFiles(const std::string& suffix) const {
    std::vector<std::string> names;
    for (const std::string& name : Files("mail")) {
      if (name.ends_with(suffix)) names.push_back(name);
    }
    return names;
  }
};

class RelayDkimMessages : public RelayDkim, public ::testing::WithParamInterface<std::tuple<KeyType, Message>> {};

TEST_P(RelayDkimMessages, VerifiedByAnIndependentVerifier) {
  if (RunShell("/usr/bin/python3 -c 'import dkim'").status != 0) GTEST_SKIP() << "python3-dkim is not installed";
  const auto& [type, m] = GetParam();
  MakeKey(type);
  SmtpSink sink;
  StartSigning(sink);
  const std::string text = "From: " + m.from + "\r\n" + m.rest;
  ASSERT_EQ(SendMessage({"far@remote.test"}, text), "250 OK\r\n");
  ASSERT_TRUE(sink.WaitForEnded(1, 20s));
  const std::string message = Received(sink.Conversations().at(0));
  std::string expected = m.expected;
  if (expected != "unsigned") {
    expected = "d=example.org s=sel " + expected;
    // Everything after the signature is the message as sent.
    EXPECT_EQ(WithoutReceived(message.substr(Signature(message).size())), Received("DATA\r\n" + text + ".\r\n"));
  }
  EXPECT_EQ(Verify(message, m.rewrap), expected) << message;
  // The stored signature goes with the message.
  EXPECT_TRUE(Eventually([&] { return Files("mail").empty() || SpoolFiles(".dks").empty(); }));
}

const std::string kLongSubject = "Subject: " + std::string(120, 'a') + "\r\n " + std::string(200, 'b') + "\r\n\t" +
                                 std::string(90, 'c') + "\r\n";
// clang-format off
const Message kMessages[] = {
    {"Plain", "Bob <bob@example.org>", kPlainFields + "\r\nhello\r\n", false, kSigned7},
    {"LongFoldedHeaders", "\"Bob Example (work)\" <bob@example.org>",
     "To: far@remote.test,\r\n  second@remote.test,\r\n\tthird@remote.test\r\n" + kLongSubject +
         "Date: Mon, 1 Jun 2026 10:00:00 +0000\r\n\r\nbody\r\n", false,
     "c=relaxed/relaxed h=From:To:Subject:Date:From True"},
    {"EightBitHeaderAndBody", "=?utf-8?q?B=C3=B6b?= <bob@example.org>",
     "To: far@remote.test\r\nSubject: gr\xc3\xbc\xc3\x9f" "e\r\nContent-Type: text/plain; charset=utf-8\r\n"
     "Content-Transfer-Encoding: 8bit\r\n\r\n\xe4\xb8\xad\xe6\x96\x87 \xc3\xa9t\xc3\xa9\r\n\xff\xfe\r\n", false,
     "c=relaxed/relaxed h=From:To:Subject:Content-Type:From True"},
    {"BodyOfOnlyCrLf", "bob@example.org", "Subject: empty\r\n\r\n\r\n\r\n\r\n", false,
     "c=relaxed/relaxed h=From:Subject:From True"},
    {"DotLinesUnstuffed", "bob@example.org", "Subject: dots\r\n\r\n..\r\n..two\r\n...\r\nend\r\n", false,
     "c=relaxed/relaxed h=From:Subject:From True"},
    {"RewrappedOnTheWay", "Bob <bob@example.org>", kPlainFields + "\r\nsome words here\r\nand more  words\r\n",
     true, kSigned7},
    {"UpperCaseDomain", "bob@EXAMPLE.Org", "Subject: case\r\n\r\nhi\r\n", false,
     "c=relaxed/relaxed h=From:Subject:From True"},
    {"ForeignFromNotSigned", "Someone <someone@elsewhere.test>", kPlainFields + "\r\nhi\r\n", false, "unsigned"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Keys, RelayDkimMessages,
                         ::testing::Combine(::testing::Values(KeyType::Rsa, KeyType::Ed25519),
                                            ::testing::ValuesIn(kMessages)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == KeyType::Rsa ? "Rsa_" : "Ed25519_") +
                                  std::get<1>(info.param).label;
                         });

TEST_F(RelayDkim, RetryAfterATemporaryFailureSendsTheSameSignature) {
  MakeKey(KeyType::Ed25519);
  SinkScript refusing;
  refusing.message = "451 4.3.0 try later\r\n";
  auto first = std::make_unique<SmtpSink>("127.0.0.2", refusing);
  const std::string hostPort = first->HostPort();
  StartSigning(*first);
  ASSERT_EQ(SendMessage({"far@remote.test"}, "From: bob@example.org\r\nSubject: again\r\n\r\nhi\r\n"), "250 OK\r\n");
  ASSERT_TRUE(first->WaitForEnded(1, 20s));
  const std::string before = Received(first->Conversations().at(0));
  ASSERT_TRUE(server.WaitForLog("<far@remote.test> deferred (451 4.3.0 try later)", 5s));
  EXPECT_EQ(SpoolFiles(".dks").size(), 1u);
  first.reset();
  // The same address takes the retry, and now accepts it.
  SmtpSink second("127.0.0.2", SinkScript{}, std::stoi(hostPort.substr(hostPort.find(':') + 1)));
  ASSERT_TRUE(second.WaitForEnded(1, 40s));
  const std::string after = Received(second.Conversations().at(0));
  ASSERT_FALSE(Signature(before).empty()) << before;
  EXPECT_EQ(Signature(after), Signature(before));
  EXPECT_EQ(Verify(after).substr(Verify(after).size() - 4), "True");
  EXPECT_EQ(server.CountLog("DKIM signature made for example.org with selector sel"), 1);
  EXPECT_TRUE(Eventually([&] { return Files("mail").empty(); })) << ::testing::PrintToString(Files("mail"));
}

TEST_F(RelayDkim, FailureReportFromAServedHostIsSigned) {
  MakeKey(KeyType::Rsa);
  SinkScript script;
  script.rcpt = [](const std::string& line) {
    return std::string(line.find("far@remote.test") != std::string::npos ? "550 5.1.1 no such user\r\n"
                                                                           : "250 2.1.5 Ok\r\n");
  };
  SmtpSink sink("127.0.0.2", script);
  // The report comes from MAILER-DAEMON at our HELO name: a served host.
  StartSigning(sink, "mail.example.org");
  ASSERT_EQ(SendMessage({"far@remote.test"}, "From: someone@elsewhere.test\r\nSubject: lost\r\n\r\nhi\r\n"),
            "250 OK\r\n");
  ASSERT_TRUE(sink.WaitForMessages(1, 30s));
  const std::string report = Received(sink.Messages().at(0));
  EXPECT_NE(report.find("From: Mail Delivery System <MAILER-DAEMON@mail.example.org>"), std::string::npos) << report;
  const std::string verdict = Verify(report);
  EXPECT_TRUE(verdict.starts_with("d=mail.example.org s=sel c=relaxed/relaxed h=From:To:Subject:Date:")) << verdict;
  EXPECT_TRUE(verdict.ends_with(" True")) << verdict;
}

TEST_F(RelayDkim, UnreadableKeySendsUnsignedAndSaysWhy) {
  SmtpSink sink;
  StartServer({"HeloName=relay.example.net", "RelayHost=" + sink.HostPort(), "DkimSelector=sel",
               "DkimKeyFile=missing.key"});
  ASSERT_EQ(SendMessage({"far@remote.test"}, "From: bob@example.org\r\nSubject: s\r\n\r\nhi\r\n"), "250 OK\r\n");
  ASSERT_TRUE(sink.WaitForEnded(1, 20s));
  EXPECT_EQ(WithoutReceived(Received(sink.Conversations().at(0))), "From: bob@example.org\r\nSubject: s\r\n\r\nhi\r\n");
  EXPECT_TRUE(server.WaitForLog(": not signed: cannot read the DKIM key file missing.key", 5s));
}

}  // namespace
