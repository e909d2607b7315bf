// The application object: loads the optional gateway, then runs the main
// window object on the window thread for the life of the process.
#pragma once

class CServerApp {
 public:
  CServerApp();
  // Runs the server until it is told to stop; false when it has ended.
  bool InitInstance();

  bool mapiLoaded = false;
};
