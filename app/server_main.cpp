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

#include "app/server_app.h"
#include "core/log.h"
#include "core/version.h"
#include "platform/tls_credentials.h"
#include "reception/accounts.h"

namespace {

const char kUsage[] =
    "Usage: larkpost [--headless]\n"
    "       larkpost --add-user NAME [--flags LETTERS]\n"
    "       larkpost --hash-password [--legacy]\n"
    "       larkpost --make-cert HOST\n"
    "       larkpost --help | --version\n"
    "\n"
    "Runs the mail server in the current folder (settings in registry.ini).\n"
    "  --headless        run without the desktop interface even when a display is available\n"
    "  --add-user NAME   add an account to popusers.ini; the password is the first line of\n"
    "                    standard input; --flags gives its rights letters\n"
    "  --hash-password   print the hash of the first line of standard input (Argon2id;\n"
    "                    --legacy: the old 8-digit checksum form)\n"
    "  --make-cert HOST  write a self-signed TLS certificate for HOST and its key\n"
    "                    (tls-cert.pem, tls-key.pem, the key readable by its owner only)\n";

// Idle connections cost a descriptor each: take all the process may have.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A host name for a certificate: letters, digits, '-' and '.', as DNS names
// are (RFC 1123); nothing else may reach the certificate's fields.
bool IsHostName(const std::string& host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
  for (char c : host) {
    bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!fits) return false;
  }
  return true;
}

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

bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

int ServerMain(int argc, char** argv, const DesktopFactory& desktop_factory) {
  bool headless = false;
  // Administration commands work on the files only and need no Qt object.
  enum class Command { Serve, AddUser, HashPassword, MakeCert } command = Command::Serve;
  std::string add_name, add_flags, cert_host;
  bool legacy_hash = false;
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
        add_flags = argv[i + 2];
        i += 2;
      }
      continue;
    }
    if (arg == "--hash-password" && command == Command::Serve) {
      command = Command::HashPassword;
      if (i + 1 < argc && std::strcmp(argv[i + 1], "--legacy") == 0) {
        legacy_hash = true;
        ++i;
      }
      continue;
    }
    if (arg == "--make-cert" && command == Command::Serve && i + 1 < argc) {
      command = Command::MakeCert;
      cert_host = argv[++i];
      continue;
    }
    std::fprintf(stderr, "larkpost: unknown argument '%s'\n\n%s", argv[i], kUsage);
    return 2;
  }
  if (command == Command::AddUser) return RunAddUser(add_name, add_flags);
  if (command == Command::HashPassword) return RunHashPassword(legacy_hash);
  if (command == Command::MakeCert) return RunMakeCert(cert_host);

  RaiseDescriptorLimit();
  bool desktop = desktop_factory && !headless && DisplayAvailable();
  std::unique_ptr<QCoreApplication> app =
      desktop ? desktop_factory(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);

  CServerApp server;
  server.InitInstance();
  // Worker threads are not joined: what they were doing is picked up from
  // the spool at the next start. Leave without running destructors under
  // them, but only once every log line, the last one included, is out.
  FlushLog();
  std::fflush(nullptr);
  _exit(0);
}
