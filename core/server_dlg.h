// The main window object: owns the listeners, the connection table and the
// account tables for the life of the process, and runs startup, dispatch and
// shutdown on the window thread. It is hidden; the desktop layer shows it as
// a tray icon and reads the title, icon and connection list from here.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/connection.h"
#include "net/sockets.h"
#include "reception/accounts.h"

class QTimer;

inline constexpr const char* kVersionText = "1.0.0.1";
inline constexpr int kIdleIcon = 128;
inline constexpr int kBusyIcon = 139;
inline constexpr int kReloadPeriodMs = 300000;

class CServerDlg {
 public:
  CServerDlg();
  ~CServerDlg();
  CServerDlg(const CServerDlg&) = delete;
  CServerDlg& operator=(const CServerDlg&) = delete;

  // Startup proper; true when the window is up (always).
  bool OnInitDialog();
  void StartServices();
  void OnDestroy();

  void LogMessage(const std::string& text);
  void UpdateBusyIndicator();

  // Connection layer.
  void AcceptPendingConnection();
  void ProcessPendingRead(CClientSocket* socket);
  void CloseConnection(CClientSocket* socket, int index);
  void RemoveConnection(int index);
  void OnPeerClose(CClientSocket* socket);
  // End of a transfer that closes its connection (a worker waits meanwhile).
  void OnFetchDone(const std::shared_ptr<CClientSocket>& socket);
  // Index of the first record holding the socket, or -1.
  int FindConnection(const CClientSocket* socket) const;

  // Accounts and served hosts (file loading lives with reception).
  void ReloadAccounts();
  void SaveUserFile();
  const UserRecord* FindUser(const std::string& name) const;
  bool IsServedHost(const std::string& host) const;
  bool UserHasFlag(const std::string& name, char letter) const;

  // State read by the desktop layer and tests.
  const std::string& Title() const { return title_; }
  int IconId() const { return iconId_; }
  const std::vector<std::string>& ConnectionList() const { return connectionList_; }
  // Called after the title or icon changed.
  std::function<void()> busyDisplayChanged;

  ConnectionTable connections;
  UserTable users;
  DomainTable domains;
  // MAPI recipients of local accounts; filled by the gateway.
  struct MapiForwardEntry {
    std::string localUser, mapiUser, mapiAddress;
  };
  std::vector<MapiForwardEntry> mapiForward;
  // Messages marked by POP3 DELE, carried out at the owner's QUIT only.
  struct DeleteMark {
    std::string path;
    const CClientSocket* owner;
  };
  std::vector<DeleteMark> deleteMarks;
  // Drops the marks of a connection without deleting anything.
  void DiscardDeleteMarks(const CClientSocket* owner);
  bool mapiLoaded = false;

 private:
  struct Listener {
    std::shared_ptr<CListeningSocket> socket;
    int port = 0;
    bool opened = false;
  };
  static int KindSlot(ConnectionKind kind) { return static_cast<int>(kind) - 1; }
  void OpenListener(ConnectionKind kind);
  void SendGreeting(ConnectionRecord& record);
  void AnswerDaytime(CClientSocket* socket, const std::string& peer);
  void PauseAccepting();

  std::array<Listener, 5> listeners_;
  std::vector<std::string> connectionList_;
  std::string title_;
  int iconId_ = kIdleIcon;
  QTimer* reloadTimer_ = nullptr;
  bool acceptPaused_ = false;
  bool exhaustionLogged_ = false;
};
