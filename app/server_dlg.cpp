// Startup, the reload timer, the busy indicator and shutdown of the main
// window object.
#include "app/server_dlg.h"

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
struct ListenerPort {
  ConnectionKind kind;
  const char* setting;
  bool implicitTls = true;
};
// The ports of implicit TLS, opened only while credentials are loaded; the
// console's and WebMail's only when their service is enabled. Submission
// too, on both its ports: without TLS no login could ever be taken there.
// 465 is submission, not relay (RFC 8314 section 3.3).
constexpr ListenerPort kTlsListenerPorts[] = {
    {ConnectionKind::Pop3, "Pop3sPort"},
    {ConnectionKind::Submission, "SmtpsPort"},
    {ConnectionKind::Submission, "SubmissionPort", false},
    {ConnectionKind::Telnet, "TelnetTlsPort"},
    {ConnectionKind::WebMail, "WebMailTlsPort"},
};
constexpr ListenerPort kListenerPorts[] = {
    {ConnectionKind::Pop3, "Pop3Port"},       {ConnectionKind::Smtp, "SmtpPort"},
    {ConnectionKind::Daytime, "DayTimePort"}, {ConnectionKind::Telnet, "TelnetPort"},
    {ConnectionKind::WebMail, "WebMailPort"},
};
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

  // On unless switched off: absent means dual stack.
  const std::string ipv6 = ReadServerSetting("ListenIpv6");
  dispatch_.ListenIpv6(ipv6.empty() || IsFlagOn(ipv6, FlagCompare::Exact));
  dispatch_.OpenListener(ConnectionKind::Pop3, port(ConnectionKind::Pop3));
  dispatch_.OpenListener(ConnectionKind::Smtp, port(ConnectionKind::Smtp));
  if (ServerFlag("DaytimeEnabled", FlagCompare::Exact)) {
    dispatch_.OpenListener(ConnectionKind::Daytime, port(ConnectionKind::Daytime));
  }
  if (ServerFlag("TelnetEnabled", FlagCompare::Exact)) {
    dispatch_.OpenListener(ConnectionKind::Telnet, port(ConnectionKind::Telnet));
  }
  if (ServerFlag("WebMailEnabled", FlagCompare::Exact)) {
    dispatch_.OpenListener(ConnectionKind::WebMail, port(ConnectionKind::WebMail));
  }
  LoadTls(true);
}

void CServerDlg::LoadTls(bool atStart) {
  std::string cert = ReadServerSetting("TlsCertFile"), key = ReadServerSetting("TlsKeyFile");
  if (cert.empty() && key.empty()) {
    if (tls_ != nullptr) LogMessage("TLS settings removed: the loaded certificate stays in use until the next start");
    return;
  }
  std::string error;
  std::unique_ptr<platform::TlsCredentials> loaded;
  if (cert.empty() || key.empty()) {
    error = "TlsCertFile and TlsKeyFile must both be set";
  } else {
    loaded = platform::TlsCredentials::Load(cert, key, error);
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
    if (dispatch_.ListenerOpen(l.kind, l.implicitTls)) continue;
    if (l.kind == ConnectionKind::Telnet && !ServerFlag("TelnetEnabled", FlagCompare::Exact)) continue;
    if (l.kind == ConnectionKind::WebMail && !ServerFlag("WebMailEnabled", FlagCompare::Exact)) continue;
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
