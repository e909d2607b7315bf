// Process entry: command line, descriptor limit, the Qt application object
// (desktop when a display is available, headless otherwise), then the server.
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "core/server_app.h"
#include "core/server_dlg.h"
#include "ui/desktop.h"

namespace {

const char kUsage[] =
    "Usage: larkpost [--headless]\n"
    "       larkpost --help | --version\n"
    "\n"
    "Runs the mail server in the current folder (settings in registry.ini).\n"
    "  --headless   run without the desktop interface even when a display is available\n";

// Idle connections cost a descriptor each: take all the process may have.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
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
    std::fprintf(stderr, "larkpost: unknown argument '%s'\n\n%s", argv[i], kUsage);
    return 2;
  }

  RaiseDescriptorLimit();
  bool desktop = !headless && DisplayAvailable();
  std::unique_ptr<QCoreApplication> app =
      desktop ? CreateDesktopApplication(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);

  CServerApp server;
  server.InitInstance();
  // Worker threads are not joined: what they were doing is picked up from
  // the spool at the next start. Leave without running destructors under them.
  std::fflush(nullptr);
  _exit(0);
}
