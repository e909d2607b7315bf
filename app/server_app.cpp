#include "app/server_app.h"

#include <QCoreApplication>

#include "app/server_dlg.h"
#include "core/settings.h"
#include "mapi/cmc_library.h"
#include "platform/service_notify.h"
#include "platform/window_thread.h"

namespace {
DesktopHooks& Hooks() {
  static DesktopHooks hooks;
  return hooks;
}
}  // namespace

void SetDesktopHooks(DesktopHooks hooks) { Hooks() = std::move(hooks); }

CServerApp::CServerApp() {
  // The gateway library is only looked for when asked for, once, before the
  // server starts a thread of its own. It is never released: the process ends with _exit,
  // and nothing in the binding needs a destructor to run.
  if (ServerFlag("MapiEnabled", FlagCompare::IgnoreCase)) mapiLoaded = TheCmcLibrary().Load();
}

bool CServerApp::InitInstance() {
  if (Hooks().beforeMainWindow) Hooks().beforeMainWindow();
  CServerDlg dlg;
  dlg.mapiLoaded = mapiLoaded;
  platform::InstallSignalHandlers([] { platform::QuitWindowThread(); }, [&dlg] {
    platform::NotifyServiceReloading();
    dlg.ReloadAccounts();
    dlg.LoadTls(false);
    platform::NotifyServiceReady();
  });
  dlg.OnInitDialog();
  std::shared_ptr<void> desktop = Hooks().attach ? Hooks().attach(dlg) : nullptr;
  // The listeners are bound and listening by now; connections queue in the
  // kernel until the loop below takes them.
  platform::NotifyServiceReady();
  QCoreApplication::exec();
  platform::NotifyServiceStopping();
  desktop.reset();
  dlg.OnDestroy();
  return false;
}
