#include "app/server_app.h"

#include <QCoreApplication>

#include "app/server_dlg.h"
#include "core/settings.h"
#include "platform/window_thread.h"

CServerApp::CServerApp() {
  // The gateway library is only looked for when asked for.
  if (ServerFlag("MapiEnabled", FlagCompare::IgnoreCase)) mapiLoaded = false;
}

bool CServerApp::InitInstance() {
  CServerDlg dlg;
  dlg.mapiLoaded = mapiLoaded;
  platform::InstallSignalHandlers([] { platform::QuitWindowThread(); }, [&dlg] { dlg.ReloadAccounts(); });
  dlg.OnInitDialog();
  QCoreApplication::exec();
  dlg.OnDestroy();
  return false;
}
