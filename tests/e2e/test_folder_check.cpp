// `larkpost --check` in a temporary server folder: a clean folder passes,
// each broken folder is named by its fault, and the check itself opens no
// service and writes nothing.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>

#include "mail_fixture.h"
#include "test_ports.h"
#include "tls_fixture.h"

using namespace e2e;

namespace {

// The check's stdout and exit status; `wrap` puts a command before the
// binary (a private mount namespace, say).
ShellRun RunCheck(const ServerProcess& server, const std::string& wrap = "") {
  return RunShell("cd '" + server.Dir() + "' && ASAN_OPTIONS=detect_leaks=0 " + wrap + " '" + LARKPOST_BINARY +
                  "' --check --headless");
}

// A folder the start would take as it is: settings, an account, a served host.
void MakeCleanFolder(ServerProcess& server, const std::vector<std::string>& settings = {}) {
  server.SeedSettings(settings);
  server.WriteFile("popusers.ini", UserLine("bob"), 0600);
  server.WriteFile("domain.ini", "example.org\r\r\n");
  std::filesystem::create_directories(server.Path("mail/bob"));
}

// Every name in the folder with its size and change time: what a write
// would alter.
std::map<std::string, std::string> FolderState(const std::string& dir) {
  std::map<std::string, std::string> state;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    state[entry.path().string()] = std::to_string(st.st_size) + "/" + std::to_string(st.st_mode) + "/" +
                                   std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
                                   std::to_string(st.st_ctim.tv_nsec);
  }
  return state;
}

// A self-signed pair whose validity ended yesterday.
void WriteExpiredPair(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASSERT_NE(key, nullptr);
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), -2L * 24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), -1L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("old.test"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* out = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(out, cert);
  std::fclose(out);
  out = std::fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  ::chmod(key_path.c_str(), 0600);
  X509_free(cert);
  EVP_PKEY_free(key);
}

const std::vector<std::string> kTlsSettings = {"TlsCertFile=tls-cert.pem", "TlsKeyFile=tls-key.pem"};

struct BrokenFolder {
  const char* label;
  std::vector<std::string> settings;
  // Breaks the clean folder; descriptors it leaves in `held` are closed
  // after the check.
  std::function<void(ServerProcess&, std::vector<int>& held)> breakIt;
  // Text of the check's line about the fault; "PORT" stands for the SMTP port.
  std::string expected;
  std::string wrap = "";
};

bool IsRoot() { return ::geteuid() == 0; }

}  // namespace

TEST(FolderCheck, CleanFolderPassesWithoutProblemLines) {
  ServerProcess server;
  MakeCleanFolder(server, kTlsSettings);
  MakeCert(server, "mail.example.org");
  ShellRun run = RunCheck(server);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, "");
}

TEST(FolderCheck, EachFaultGivesStatusOneAndALineNamingIt) {
  const std::vector<BrokenFolder> rows = {
      {"port in use",
       {},
       [](ServerProcess& server, std::vector<int>& held) {
         held.push_back(testing_support::ListenOn("127.0.0.1", server.smtpPort, 4));
       },
       "SmtpPort PORT: in use by another program"},
      {"key of another certificate",
       {"TlsCertFile=tls-cert.pem", "TlsKeyFile=other-key.pem"},
       [](ServerProcess& server, std::vector<int>&) {
         MakeCert(server, "other.example.org", "other-cert.pem", "other-key.pem");
         MakeCert(server, "mail.example.org");
       },
       "TLS: the key other-key.pem does not belong to the certificate tls-cert.pem"},
      {"expired certificate", kTlsSettings,
       [](ServerProcess& server, std::vector<int>&) {
         WriteExpiredPair(server.Path("tls-cert.pem"), server.Path("tls-key.pem"));
       },
       "TLS: the certificate tls-cert.pem has expired"},
      {"key readable by others", kTlsSettings,
       [](ServerProcess& server, std::vector<int>&) {
         MakeCert(server, "mail.example.org");
         ::chmod(server.Path("tls-key.pem").c_str(), 0644);
       },
       "tls-key.pem: mode 0644, open to group or others"},
      {"domain.ini without served host",
       {},
       [](ServerProcess& server, std::vector<int>&) { server.WriteFile("domain.ini", "\r\r\n"); },
       "domain.ini: names no served host"},
      {"user line that does not load",
       {},
       [](ServerProcess& server, std::vector<int>&) {
         server.WriteFile("popusers.ini", UserLine("bob") + "bob secret\r\r\n", 0600);
       },
       "popusers.ini line 2: is not 'name';'hash';'flags';'comment'"},
      // Root writes through any mode: a read-only mount of its own stands in.
      {"unwritable mail/",
       {},
       [](ServerProcess& server, std::vector<int>&) { ::chmod(server.Path("mail").c_str(), 0555); },
       "mail/: cannot be written by this user",
       IsRoot() ? "unshare -m sh -c 'mount --bind mail mail && mount -o remount,bind,ro mail && exec \"$0\" \"$@\"'"
                : ""},
  };
  for (const BrokenFolder& row : rows) {
    SCOPED_TRACE(row.label);
    ServerProcess server;
    MakeCleanFolder(server, row.settings);
    std::vector<int> held;
    row.breakIt(server, held);
    ShellRun run = RunCheck(server, row.wrap);
    for (int fd : held) ::close(fd);
    ::chmod(server.Path("mail").c_str(), 0755);
    std::string expected = row.expected;
    if (std::size_t at = expected.find("PORT"); at != std::string::npos) {
      expected.replace(at, 4, std::to_string(server.smtpPort));
    }
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find(expected), std::string::npos) << run.out;
  }
}

// The check binds each port and lets it go at once, and leaves the folder
// as it was, also one with settings alone, where a start would make
// domain.ini and mail/. (Not a first start: that would bind the default
// ports, which other tests' servers may be taking at the same moment.)
TEST(FolderCheck, StartsNoServiceAndWritesNothing) {
  ServerProcess server;
  MakeCleanFolder(server, {"TelnetEnabled=TRUE", "TelnetPort=" + std::to_string(server.telnetPort)});
  ServerProcess empty;
  empty.SeedSettings();
  for (ServerProcess* folder : {&server, &empty}) {
    const auto before = FolderState(folder->Dir());
    ShellRun run = RunCheck(*folder);
    EXPECT_EQ(FolderState(folder->Dir()), before) << run.out;
  }
  for (int port : {server.smtpPort, server.pop3Port, server.daytimePort, server.telnetPort}) {
    int fd = testing_support::ListenOn("127.0.0.1", port, 4);
    EXPECT_GE(fd, 0) << "port " << port;
    if (fd >= 0) ::close(fd);
  }
}
