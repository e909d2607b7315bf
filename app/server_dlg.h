// The main window object: owns the connection layer, the account tables, the
// deletion marks and the gateway's forward table for the life of the process,
// runs startup and shutdown on the window thread, and is the ServerContext
// through which the services reach each other. It is hidden; the desktop
// layer shows it as a tray icon and reads the title, icon and connection list
// from here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/server_context.h"
#include "app/password_workers.h"
#include "net/dispatch.h"
#include "platform/group_commit.h"
#include "platform/io_stage.h"

class QTimer;

inline constexpr int kIdleIcon = 128;
inline constexpr int kBusyIcon = 139;
inline constexpr int kReloadPeriodMs = 300000;

class CServerDlg : public ServerContext {
 public:
  CServerDlg();
  ~CServerDlg();
  CServerDlg(const CServerDlg&) = delete;
  CServerDlg& operator=(const CServerDlg&) = delete;

  // Startup proper; true when the window is up (always).
  bool OnInitDialog();
  void StartServices();
  void OnDestroy();

  void UpdateBusyIndicator();
  void OpenTlsListeners();
  void ReloadAccounts();
  // The certificate and key of TlsCertFile and TlsKeyFile, at start and at
  // SIGHUP (certbot renews them in place). A pair that does not load leaves
  // the one in use; the ports of implicit TLS open once a pair is loaded.
  void LoadTls(bool atStart);
  void SaveUserFile();

  // ServerContext.
  void LogMessage(const std::string& text) override;
  ConnectionRecord& Connection(int index) override;
  int FindConnection(const CClientSocket* socket) const override;
  int ConnectionCount() const override { return static_cast<int>(dispatch_.Connections().size()); }
  void CloseConnection(CClientSocket* socket, int index) override;
  void RemoveConnection(int index) override;
  void CloseAfterTransfer(const std::shared_ptr<CClientSocket>& socket) override;
  const UserTable& Users() const override { return users_; }
  const UserRecord* FindUser(const std::string& name) const override;
  bool IsServedHost(const std::string& host) const override;
  bool UserHasFlag(const std::string& name, char letter) const override;
  UserTable& EditableUsers() override { return users_; }
  void ChangeUserFile(std::function<bool(UserFileLines&)> edit, std::function<void(UserFileEditResult)> then) override;
  std::shared_ptr<platform::TlsCredentials> Tls() const override { return tls_; }
  void CheckPassword(std::string storedHash, std::string password, std::function<void(bool)> then) override;
  void HashNewPassword(std::string password, std::function<void(std::string)> then) override;
  LoginThrottle& Logins() override { return logins_; }
  void MarkForDeletion(const std::string& path, const CClientSocket* owner) override;
  std::vector<std::string> TakeDeleteMarks(const CClientSocket* owner) override;
  void DiscardDeleteMarks(const CClientSocket* owner) override;
  const MapiForwardTable& MapiForward() const override { return mapiForward_; }
  void ForwardToMapi(const std::string& dataFileName) override;
  void CommitWrites(std::vector<std::string> paths, std::function<void(bool durable)> then) override;
  void RunFileWork(std::uint64_t lane, std::function<void()> work, std::function<void()> then) override;
  void RunBackgroundFileWork(std::uint64_t lane, std::function<void()> work, std::function<void()> then) override;
  void QueueForRelay(const RelayItem& item) override;
  std::vector<RelayQueueView> RelayQueue() override;
  int FlushRelayQueue() override;
  RelayGiveUp GiveUpRelayMessage(const std::string& name) override;
  bool RouteNewMail(const std::string& base) override;
  void SubmitMessage(const std::string& sender, const std::string& recipient, const std::string& message) override;
  void StopServer() override;

  // State read by the desktop layer and tests.
  const std::string& Title() const { return title_; }
  int IconId() const { return iconId_; }
  const ConnectionTable& Connections() const { return dispatch_.Connections(); }
  const std::vector<std::string>& ConnectionList() const { return dispatch_.ConnectionList(); }
  // Called after the title or icon changed.
  std::function<void()> busyDisplayChanged;

  bool mapiLoaded = false;

 private:
  struct DeleteMark {
    std::string path;
    const CClientSocket* owner;
  };

  // Threads of the I/O stage. Two: one piece that waits (a fsync of the
  // gateway's queue file, a report's durable write) leaves the other
  // serving, while more threads only queue up on the spool folder's lock
  // (measured: each creation took longer the more threads shared it); the
  // commit stage's one flush serves them all.
  static constexpr int kFileWorkThreads = 2;

  ConnectionDispatch dispatch_;
  UserTable users_;
  DomainTable domains_;
  MapiForwardTable mapiForward_;
  std::vector<DeleteMark> deleteMarks_;
  LoginThrottle logins_;
  std::shared_ptr<platform::TlsCredentials> tls_;
  std::string title_;
  int iconId_ = kIdleIcon;
  bool serving_ = false;  // startup is over
  QTimer* reloadTimer_ = nullptr;
  // Answers of the commit stage may reach the window thread after this
  // object is gone; they run only while this token lives.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  platform::GroupCommit commit_{platform::SyncFileSystemOf("mail")};
  // Declared after the commit stage, so it goes first: what it still runs
  // may hand commits on.
  platform::IoStage io_{kFileWorkThreads};
  // Threads of the password checks, apart from the I/O stage so a burst of
  // logins never delays mail's file work. Two: each Argon2id check holds
  // its 32 MiB while it runs, so however many logins queue up (a burst of
  // 1,000 waits as 1,000 small closures) the checks hold at most 64 MiB,
  // and about 28 checks a second (70 ms each) serve a small server's users.
  // Declared last, so it goes first: its threads are joined before the
  // token their answers test is gone.
  static constexpr int kPasswordThreads = 2;
  PasswordWorkers passwords_{kPasswordThreads};
};
