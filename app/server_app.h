// The application object: loads the optional gateway, then runs the main
// window object on the window thread for the life of the process.
#pragma once

#include <functional>
#include <memory>

class CServerDlg;

// The desktop front end, installed by the widget layer before the server
// runs; headless mode installs nothing. The splash runs before the main
// window object exists; attach returns what must live while the server runs
// (tray icon, hidden window) and is released before OnDestroy.
struct DesktopHooks {
  std::function<void()> beforeMainWindow;
  std::function<std::shared_ptr<void>(CServerDlg&)> attach;
};
void SetDesktopHooks(DesktopHooks hooks);

class CServerApp {
 public:
  CServerApp();
  // Runs the server until it is told to stop; false when it has ended.
  bool InitInstance();

  bool mapiLoaded = false;
};
