// The process: command line, descriptor limit, the Qt application object
// (desktop when a display is available, headless otherwise), then the server.
#include "app/server_main.h"

#include <sys/resource.h>
#include <unistd.h>
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/folder_check.h"
#include "app/server_app.h"
#include "core/log.h"
#include "core/version.h"
#include "platform/tls_credentials.h"
#include "reception/accounts.h"
#include "relay/dkim_key.h"

namespace {

const char kUsage[] =
    "Usage: larkpost [--headless]\n"
    "       larkpost --add-user NAME [--flags LETTERS]\n"
    "       larkpost --hash-password [--legacy]\n"
    "       larkpost --make-cert HOST\n"
    "       larkpost --dkim-key DOMAIN SELECTOR [--ed25519]\n"
    "       larkpost --check [--verbose]\n"
    "       larkpost --help | --version\n"
    "\n"
    "Runs the mail server in the current folder (settings in registry.ini).\n"
    "  --headless        run without the desktop interface even when a display is available\n"
    "  --add-user NAME   add an account to popusers.ini; the password is the first line of\n"
    "                    standard input; --flags gives its rights letters\n"
    "  --hash-password   print the hash of the first line of standard input (Argon2id;\n"
    "                    --legacy: the old 8-digit checksum form)\n"
    "  --make-cert HOST  write a self-signed TLS certificate for HOST and its key\n"
    "                    (tls-cert.pem, tls-key.pem, the key readable by its owner only)\n"
    "  --dkim-key DOMAIN SELECTOR  write a DKIM signing key, RSA 2048 or with --ed25519 Ed25519\n"
    "                    (dkim-SELECTOR.key, readable by its owner only), and print the DNS\n"
    "                    records to publish for DOMAIN\n"
    "  --check           report what a start in this folder would run into (files, ports,\n"
    "                    TLS, DKIM, permissions) without starting; exit status 1 if anything\n"
    "                    is wrong; --verbose also lists what passed\n";

// Idle connections cost a descriptor each: take all the process may have.
void RaiseDescriptorLimit() {
  rlimit limit{};
  // Only the soft limit moves, up to the hard one, which takes no privilege: with 1024 soft and
  // 4096 hard it becomes 4096. A failure is ignored and the server runs with the limit it has.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A host name for a certificate: letters, digits, '-' and '.', as DNS names
// are (RFC 1123); nothing else may reach the certificate's fields.
bool IsHostName(const std::string& host) {
  // The empty test must come first, because front() on an empty string is undefined.
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
  for (char c : host) {
    // The ranges are spelled out so that the locale has no say. Bytes of a UTF-8 name fail, so an
    // international name must come in its xn-- form.
    bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!fits) return false;
  }
  return true;
}

// Exit status 2 means the argument was refused before anything was written, 1 that the work itself
// failed; RunDkimKey keeps to the same split.
int RunMakeCert(const std::string& host) {
  if (!IsHostName(host)) {
    std::fprintf(stderr, "larkpost: '%s' is not a host name\n", host.c_str());
    return 2;
  }
  std::string error;
  if (!platform::MakeSelfSignedCertificate(host, "tls-cert.pem", "tls-key.pem", error)) {
    std::fprintf(stderr, "larkpost: %s\n", error.c_str());
    return 1;
  }
  std::printf("wrote tls-cert.pem and tls-key.pem for %s\n", host.c_str());
  return 0;
}

int RunDkimKey(const std::string& domain, const std::string& selector, DkimKeyType type) {
  // Both become DNS labels of the key record's name.
  for (const std::string& name : {domain, selector}) {
    if (!IsHostName(name)) {
      std::fprintf(stderr, "larkpost: '%s' is not a DNS name\n", name.c_str());
      return 2;
    }
  }
  // The selector has passed IsHostName, so it holds no slash and the file lands in the current
  // folder: mail1 gives dkim-mail1.key.
  const std::string file = "dkim-" + selector + ".key";
  std::string why;
  const std::string record = MakeDkimKey(type, file, why);
  if (record.empty()) {
    std::fprintf(stderr, "larkpost: %s\n", why.c_str());
    return 1;
  }
  std::printf("wrote %s (%s)\n\nPublish these DNS records for %s:\n", file.c_str(),
              type == DkimKeyType::Ed25519 ? "Ed25519" : "RSA 2048", domain.c_str());
  for (const std::string& line : DnsRecords(domain, selector, record)) std::printf("%s\n", line.c_str());
  std::printf("\nThen set DkimSelector=%s and DkimKeyFile=%s (the path from the server's folder).\n", selector.c_str(),
              file.c_str());
  return 0;
}

// An option that may follow a command: taken when argv[i + 1] is `flag`.
bool TakeOption(int& i, int argc, char** argv, const char* flag) {
  // On a match i moves onto the option, so the caller's loop goes on after it: for --check
  // --verbose, i goes from 1 to 2 and the next pass starts at 3. Otherwise i stays and the next
  // argument is judged by itself.
  if (i + 1 >= argc || std::strcmp(argv[i + 1], flag) != 0) return false;
  ++i;
  return true;
}

bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset. QT_QPA_PLATFORM is accepted too because it can
    // name a Qt platform that needs no display, such as offscreen.
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

int ServerMain(int argc, char** argv, const DesktopFactory& desktop_factory) {
  bool headless = false;
  // Administration commands work on the files only and need no Qt object.
  enum class Command { Serve, AddUser, HashPassword, MakeCert, DkimKey, Check } command = Command::Serve;
  std::string add_name, add_flags, cert_host, dkim_domain, dkim_selector;
  DkimKeyType dkim_type = DkimKeyType::Rsa2048;
  bool legacy_hash = false, verbose = false;
  // Only one command fits a line: each command branch asks for Serve, so a second one, as in
  // --check --hash-password, falls through to the unknown-argument exit. So does a command whose
  // operands are missing.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("Larkpost %s\n", kVersionText);
      return 0;
    }
    if (arg == "--headless") {
      headless = true;
      continue;
    }
    if (arg == "--add-user" && command == Command::Serve && i + 1 < argc) {
      command = Command::AddUser;
      add_name = argv[++i];
      // --flags belongs to --add-user NAME and may only follow it.
      if (i + 2 < argc && std::strcmp(argv[i + 1], "--flags") == 0) {
        // i is at NAME here: in --add-user NAME --flags LETTERS it is 2, the letters are argv[4]
        // and i ends at 4. With the letters missing, --flags is left to the next pass, which
        // refuses it, and no account is added.
        add_flags = argv[i + 2];
        i += 2;
      }
      continue;
    }
    if (arg == "--hash-password" && command == Command::Serve) {
      command = Command::HashPassword;
      legacy_hash = TakeOption(i, argc, argv, "--legacy");
      continue;
    }
    if (arg == "--make-cert" && command == Command::Serve && i + 1 < argc) {
      command = Command::MakeCert;
      cert_host = argv[++i];
      continue;
    }
    if (arg == "--check" && command == Command::Serve) {
      command = Command::Check;
      verbose = TakeOption(i, argc, argv, "--verbose");
      continue;
    }
    if (arg == "--dkim-key" && command == Command::Serve && i + 2 < argc) {
      command = Command::DkimKey;
      dkim_domain = argv[++i];
      dkim_selector = argv[++i];
      if (TakeOption(i, argc, argv, "--ed25519")) dkim_type = DkimKeyType::Ed25519;
      continue;
    }
    std::fprintf(stderr, "larkpost: unknown argument '%s'\n\n%s", argv[i], kUsage);
    return 2;
  }
  // Commands run only once the whole line has been read, so a bad argument at its end stops them
  // before they touch a file.
  if (command == Command::AddUser) return RunAddUser(add_name, add_flags);
  if (command == Command::HashPassword) return RunHashPassword(legacy_hash);
  if (command == Command::MakeCert) return RunMakeCert(cert_host);
  if (command == Command::DkimKey) return RunDkimKey(dkim_domain, dkim_selector, dkim_type);
  if (command == Command::Check) return RunFolderCheck(verbose);

  // Comes before the application and the server, so that the descriptors they open fall under the
  // raised limit.
  RaiseDescriptorLimit();
  // An empty factory tests false, so a caller that passes none gets a headless server whatever the
  // environment says.
  bool desktop = desktop_factory && !headless && DisplayAvailable();
  // Qt keeps using argc and argv for the life of the application object; argc is this function's
  // own parameter, which lasts until _exit.
  std::unique_ptr<QCoreApplication> app =
      desktop ? desktop_factory(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);

  CServerApp server;
  server.InitInstance();
  // Worker threads are not joined: what they were doing is picked up from
  // the spool at the next start. Leave without running destructors under
  // them, but only once every log line, the last one included, is out.
  FlushLog();
  // _exit does not flush stdio, so output still buffered in a stream would be lost without this.
  std::fflush(nullptr);
  _exit(0);
}
