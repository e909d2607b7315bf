// The relay's STARTTLS with the real binary: a sink of our own on loopback
// that offers STARTTLS, does not, or refuses EHLO, against each RelayTls
// value. The sink is reached as "localhost" so that a certificate of a
// test CA (the server's trust store through SSL_CERT_FILE) can name it.
#include <gtest/gtest.h>

#include "mail_fixture.h"
#include "smtp_sink.h"

using namespace e2e;

namespace {

const std::string kHelo = "relay.example.org";
const std::string kData = "Subject: tls\r\n\r\nhi\r\n.\r\n";
const std::string kAfterHelo =
    "mail from:<sender@elsewhere.test>\r\nrcpt to:<far@remote.test>\r\nDATA\r\n" + kData + "QUIT\r\n";

enum class Receiver { StartTls, NoStartTls, EhloRefused, StartTlsRefused };
enum class Cert { SelfSigned, TestCa, TestCaOtherName };

struct Case {
  const char* label;
  const char* relayTls;  // the setting, or nullptr for none
  bool serverHasTls;     // TlsCertFile and TlsKeyFile set
  Receiver receiver;
  Cert cert;
  // Delivered: each conversation the sink saw, and the log's TLS note
  // (" (TLSv1.3)", or "" in clear). Deferred: the first conversation and
  // the log's reason.
  bool delivered;
  std::vector<std::string> conversations;
  std::string logNote;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

const std::string kEhlo = "EHLO " + kHelo + "\r\n";
const std::string kHeloLine = "HELO " + kHelo + "\r\n";
const std::string kOverTls = kEhlo + "STARTTLS\r\n" + kEhlo + kAfterHelo;
// A receiver that refused a step but still answers is told QUIT; after a
// failed handshake there is no stream left to say it on.

class RelayTlsTest : public MailServerTest, public ::testing::WithParamInterface<Case> {
 protected:
  // Runs in the server's folder: --make-cert's pair and a test CA with two
  // certificates it signed, one for localhost and one for another name.
  void MakeCertificates() {
    const std::string openssl = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    const std::string script =
        "cd '" + server.Dir() + "' && ASAN_OPTIONS=detect_leaks=0 '" + LARKPOST_BINARY +
        "' --make-cert localhost >/dev/null && " + openssl +
        "-x509 -days 2 -subj '/CN=Larkpost test CA' -keyout ca-key.pem -out ca.pem && "
        "for n in localhost other.test; do " +
        openssl +
        "-subj /CN=$n -keyout $n-key.pem -out $n.csr && printf 'subjectAltName=DNS:%s\\n' $n > $n.ext && "
        "openssl x509 -req -days 2 -in $n.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -extfile $n.ext "
        "-out $n.pem || exit 1; done 2>/dev/null";
    ASSERT_EQ(RunShell(script).status, 0);
  }

  // The mail header files of the spool.
  std::vector<std::string> Headers() const {
    std::vector<std::string> names;
    for (const std::string& name : Files("mail")) {
      if (name.ends_with(".mhd")) names.push_back(name);
    }
    return names;
  }

  SinkScript Script(const Case& c) {
    SinkScript script;
    if (c.receiver == Receiver::EhloRefused) script.ehlo = "500 5.5.1 command unrecognized\r\n";
    if (c.receiver == Receiver::StartTlsRefused) script.starttls = "454 4.7.0 TLS not available\r\n";
    if (c.receiver != Receiver::NoStartTls) {
      const std::string name = c.cert == Cert::SelfSigned ? "tls" : c.cert == Cert::TestCa ? "localhost" : "other.test";
      script.tlsCertFile = server.Path(c.cert == Cert::SelfSigned ? "tls-cert.pem" : name + ".pem");
      script.tlsKeyFile = server.Path(c.cert == Cert::SelfSigned ? "tls-key.pem" : name + "-key.pem");
    }
    return script;
  }
};

TEST_P(RelayTlsTest, Delivery) {
  const Case& c = GetParam();
  MakeCertificates();
  SmtpSink sink("127.0.0.1", Script(c));
  std::vector<std::string> settings = {"HeloName=" + kHelo,
                                       "RelayHost=localhost:" + sink.HostPort().substr(sink.HostPort().find(':') + 1)};
  if (c.relayTls != nullptr) settings.push_back(std::string("RelayTls=") + c.relayTls);
  if (c.serverHasTls) {
    settings.push_back("TlsCertFile=" + server.Path("tls-cert.pem"));
    settings.push_back("TlsKeyFile=" + server.Path("tls-key.pem"));
  }
  server.SetEnvironment("SSL_CERT_FILE", server.Path("ca.pem"));
  StartServer(settings);
  ASSERT_EQ(SendMessage({"far@remote.test"}, "Subject: tls\r\n\r\nhi\r\n"), "250 OK\r\n");

  ASSERT_TRUE(sink.WaitForEnded(c.conversations.size(), 20s));
  if (c.delivered) {
    EXPECT_EQ(WithoutReceived(sink.Conversations()), c.conversations);
    ASSERT_TRUE(server.WaitForLog(
        "<far@remote.test> delivered to localhost [127.0.0.1]" + c.logNote + ": 250 2.0.0 Ok: queued", 5s))
        << ::testing::PrintToString(server.Log());
    EXPECT_TRUE(Eventually([&] { return Headers().empty(); }));
  } else {
    EXPECT_EQ(sink.Conversations().front(), c.conversations.front());
    ASSERT_TRUE(server.WaitForLog("<far@remote.test> deferred (" + c.logNote + "), next try at ", 5s))
        << ::testing::PrintToString(server.Log());
    // Kept for a later pass: its mail header file, rewritten once the pass
    // has judged every recipient (after the log line), still names it.
    const std::vector<std::string> headers = Headers();
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_TRUE(Eventually([&] {
      return server.ReadFile("mail/" + headers[0]).find("rcpt to:<far@remote.test>") != std::string::npos;
    })) << server.ReadFile("mail/" + headers[0]);
  }
  if (c.relayTls != nullptr && std::string(c.relayTls) == "sometimes") {
    EXPECT_EQ(server.CountLog(": RelayTls \"sometimes\" is not may, encrypt or verify; taken as may"), 1);
  }
  // Where TLS ran the sink agrees on it; in clear it saw no handshake.
  const bool encrypted = c.logNote.starts_with(" (TLSv1.");
  EXPECT_EQ(sink.TlsVersions().back().starts_with("TLSv1."), encrypted) << sink.TlsVersions().back();
}

// Each row: the label, RelayTls, whether the server has a certificate, the
// receiver and its certificate; then the outcome as the Case describes it.
// clang-format off
const Case kCases[] = {
    {"NoTlsAnywhereSpeaksHeloAsBefore", nullptr, false, Receiver::StartTls, Cert::SelfSigned,
     true, {kHeloLine + kAfterHelo}, ""},
    {"ServerCertificateMeansMay", nullptr, true, Receiver::StartTls, Cert::SelfSigned,
     true, {kOverTls}, " (TLSv1.3)"},
    {"MayTakesASelfSignedCertificate", "may", false, Receiver::StartTls, Cert::SelfSigned,
     true, {kOverTls}, " (TLSv1.3)"},
    {"MayWithoutStartTlsGoesInClear", "MAY", false, Receiver::NoStartTls, Cert::SelfSigned,
     true, {kEhlo + kAfterHelo}, ""},
    {"MayFallsBackToHeloWhenEhloIsRefused", "may", false, Receiver::EhloRefused, Cert::SelfSigned,
     true, {kEhlo + kHeloLine + kAfterHelo}, ""},
    {"MayRetriesInClearWhenStartTlsIsRefused", "may", false, Receiver::StartTlsRefused, Cert::SelfSigned,
     true, {kEhlo + "STARTTLS\r\nQUIT\r\n", kEhlo + kAfterHelo},
     " (in clear after STARTTLS refused (454 4.7.0 TLS not available))"},
    {"UnknownValueCountsAsMay", "sometimes", false, Receiver::StartTls, Cert::SelfSigned,
     true, {kOverTls}, " (TLSv1.3)"},
    {"EncryptTakesASelfSignedCertificate", "Encrypt", false, Receiver::StartTls, Cert::SelfSigned,
     true, {kOverTls}, " (TLSv1.3)"},
    {"EncryptWithoutStartTlsDefers", "encrypt", false, Receiver::NoStartTls, Cert::SelfSigned,
     false, {kEhlo + "QUIT\r\n"}, "no STARTTLS offered (250 sink.test)"},
    {"EncryptDefersWhenEhloIsRefused", "encrypt", false, Receiver::EhloRefused, Cert::SelfSigned,
     false, {kEhlo + "QUIT\r\n"}, "EHLO refused, so no STARTTLS (500 5.5.1 command unrecognized)"},
    {"VerifyTakesTheTestCasCertificate", "verify", false, Receiver::StartTls, Cert::TestCa,
     true, {kOverTls}, " (TLSv1.3)"},
    {"VerifyRefusesASelfSignedCertificate", "verify", false, Receiver::StartTls, Cert::SelfSigned,
     false, {kEhlo + "STARTTLS\r\n"}, "TLS handshake failed: certificate not verified: self-signed certificate"},
    {"VerifyRefusesAnotherName", "verify", false, Receiver::StartTls, Cert::TestCaOtherName,
     false, {kEhlo + "STARTTLS\r\n"}, "TLS handshake failed: certificate not verified: hostname mismatch"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, RelayTlsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

}  // namespace
