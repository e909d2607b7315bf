// Startup, the reload timer, the busy indicator and shutdown of the main
// window object.
#include "app/server_dlg.h"

#include "app/start_settings.h"

#include <QTimer>

#include "core/settings.h"
#include "core/version.h"
#include "mailbox/mail_fetch.h"
#include "mapi/mapi_forward.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/tls_credentials.h"
#include "reception/accounts.h"
#include "relay/relay_queue.h"
#include "relay/relay_worker.h"

namespace {
// Temporary files of whole-file writes that a crash cut short: in the server
// folder (settings, accounts), the spool, every mailbox folder and the
// gateway's queue. Nothing writes yet, so each one found is dead.
int RemoveLeftoverTemporaries() {
  int removed = platform::RemoveStaleTempFiles(".") + platform::RemoveStaleTempFiles("mail") +
                platform::RemoveStaleTempFiles("cmcqueue");
  for (const std::string& folder : platform::ListFolders("mail")) {
    removed += platform::RemoveStaleTempFiles("mail/" + folder);
  }
  return removed;
}

}  // namespace

CServerDlg::CServerDlg()
    : dispatch_(*this, [this] { UpdateBusyIndicator(); }), title_(std::string("Larkpost ") + kVersionText) {}

CServerDlg::~CServerDlg() { delete reloadTimer_; }

bool CServerDlg::OnInitDialog() {
  bool firstStart = !platform::SettingsKeyExists(kSettingsKey);
  if (firstStart && !WriteDefaultSettings()) LogMessage("Could not write the default settings");
  if (!EnsureDomainFile(firstStart)) LogMessage("Could not create domain.ini");
  if (firstStart && !FileExists("popusers.ini") && !CreateEmptyUserFile()) LogMessage("Could not create popusers.ini");
  iconId_ = kIdleIcon;
  LogMessage("Larkpost started");
  ResetMailFetchCount();
  StartServices();
  if (int removed = RemoveLeftoverTemporaries()) {
    LogMessage("Removed " + std::to_string(removed) + " temporary files left by an earlier run");
  }
  ScanSpool(*this);
  RemoveOrphanDataFiles(*this);
  LogMessage("Starting Smtp-Relay thread");
  StartRelayWorkers(*this);
  LogMessage("多线程smtp已启动...");
  LogMessage("Smtp-Relay thread started");
  if (ServerFlag("MapiEnabled", FlagCompare::IgnoreCase)) {
    LogMessage(mapiLoaded ? "Mapi Support loaded" : "Unable to initalise CMC/Mapi won't work");
  }
  title_ = std::string("Larkpost ") + kVersionText;
  if (busyDisplayChanged) busyDisplayChanged();
  serving_ = true;
  return true;
}

void CServerDlg::StartServices() {
  LogMessage("Reading configuration");
  // The ports and switches are read once; later edits apply at the next start.
  int ports[5] = {};
  for (const ListenerPort& l : kListenerPorts) {
    ports[static_cast<int>(l.kind) - 1] = SettingNumber(ReadServerSetting(l.setting));
  }
  auto port = [&ports](ConnectionKind kind) { return ports[static_cast<int>(kind) - 1]; };
  ReloadAccounts();
  reloadTimer_ = new QTimer();
  reloadTimer_->setInterval(kReloadPeriodMs);
  QObject::connect(reloadTimer_, &QTimer::timeout, [this] { ReloadAccounts(); });
  reloadTimer_->start();

  dispatch_.ListenIpv6(ListenDualStack());
  for (ConnectionKind kind : {ConnectionKind::Pop3, ConnectionKind::Smtp, ConnectionKind::Daytime,
                              ConnectionKind::Telnet, ConnectionKind::WebMail}) {
    if (ListenerEnabled(kind)) dispatch_.OpenListener(kind, port(kind));
  }
  LoadTls(true);
}

void CServerDlg::LoadTls(bool atStart) {
  std::string error;
  std::unique_ptr<platform::TlsCredentials> loaded = LoadConfiguredTls(error);
  if (loaded == nullptr && error.empty()) {
    if (tls_ != nullptr) LogMessage("TLS settings removed: the loaded certificate stays in use until the next start");
    return;
  }
  if (loaded == nullptr) {
    // A renewal gone wrong must not take TLS away from a running server.
    LogMessage(tls_ != nullptr ? "TLS certificate not reloaded, the old one stays in use: " + error
                               : "TLS off: " + error);
    return;
  }
  LogMessage(std::string(atStart || tls_ == nullptr ? "TLS ready: " : "TLS certificate reloaded: ") +
             loaded->Description());
  tls_ = std::move(loaded);
  OpenTlsListeners();
}

void CServerDlg::OpenTlsListeners() {
  for (const ListenerPort& l : kTlsListenerPorts) {
    if (dispatch_.ListenerOpen(l.kind, l.implicitTls) || !ListenerEnabled(l.kind)) continue;
    int port = SettingNumber(ReadServerSetting(l.setting));
    if (port > 0) dispatch_.OpenListener(l.kind, port, l.implicitTls);
  }
}

void CServerDlg::OnDestroy() {
  if (reloadTimer_) reloadTimer_->stop();
  // The gateway's worker outlives this object; it must not log through it.
  StopMapiForwarding();
  StopRelayWorkers();
  LogMessage("Larkpost stopped");
}

void CServerDlg::UpdateBusyIndicator() {
  if (!ServerFlag("ShowBusy", FlagCompare::Exact)) return;
  bool busy = !dispatch_.ConnectionList().empty();
  iconId_ = busy ? kBusyIcon : kIdleIcon;
  title_ = std::string("Larkpost ") + kVersionText + (busy ? " (busy)" : "");
  if (busyDisplayChanged) busyDisplayChanged();
}
