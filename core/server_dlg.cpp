// Startup, the reload timer, the busy indicator and shutdown of the main
// window object.
#include "core/server_dlg.h"

#include <QTimer>

#include "core/log.h"
#include "core/settings.h"
#include "reception/accounts.h"
#include "relay/relay_queue.h"
#include "mailbox/mail_fetch.h"
#include "relay/relay_worker.h"

namespace {
struct ListenerPort {
  ConnectionKind kind;
  const char* setting;
};
// Each row is stored by its kind's value, not by its place here: KindSlot subtracts 1, so kind 1
// fills slot 0 of the five in listeners_. Rows may be reordered, but a kind outside 1 to 5 would
// index past the array.
constexpr ListenerPort kListenerPorts[] = {
    {ConnectionKind::Pop3, "Pop3Port"},       {ConnectionKind::Smtp, "SmtpPort"},
    {ConnectionKind::Daytime, "DayTimePort"}, {ConnectionKind::Telnet, "TelnetPort"},
    {ConnectionKind::WebMail, "WebMailPort"},
};
}  // namespace

CServerDlg::CServerDlg() : title_(std::string("Larkpost ") + kVersionText) {}

// The timer has no Qt parent, so it is deleted here; the pointer is still null, which delete
// accepts, when StartServices never ran.
CServerDlg::~CServerDlg() { delete reloadTimer_; }

bool CServerDlg::OnInitDialog() {
  // On a first start the defaults must be written before StartServices reads the ports from the
  // settings. A user file already in the folder is kept.
  if (!platform::SettingsKeyExists(kSettingsKey)) {
    WriteDefaultSettings();
    EnsureDomainFile(true);
    if (!FileExists("popusers.ini")) CreateEmptyUserFile();
  } else {
    EnsureDomainFile(false);
  }
  iconId_ = kIdleIcon;
  LogMessage("Larkpost started");
  ResetMailFetchCount();
  SetMailFetchOwner(this);
  StartServices();
  ScanSpool(*this);
  LogMessage("Starting Smtp-Relay thread");
  StartRelayWorkers();
  LogMessage("多线程smtp已启动...");
  LogMessage("Smtp-Relay thread started");
  if (ServerFlag("MapiEnabled", FlagCompare::IgnoreCase)) {
    LogMessage(mapiLoaded ? "Mapi Support loaded" : "Unable to initalise CMC/Mapi won't work");
  }
  title_ = std::string("Larkpost ") + kVersionText;
  if (busyDisplayChanged) busyDisplayChanged();
  return true;
}

// Call once per object: another call would overwrite reloadTimer_ while the earlier timer still
// runs.
void CServerDlg::StartServices() {
  LogMessage("Reading configuration");
  for (const ListenerPort& l : kListenerPorts) {
    listeners_[KindSlot(l.kind)].port = SettingNumber(ReadServerSetting(l.setting));
    listeners_[KindSlot(l.kind)].opened = false;
  }
  // Loaded directly because the timer first fires only after a full period, 300000 ms or five
  // minutes, and before the listeners open so that the first client finds the accounts.
  ReloadAccounts();
  reloadTimer_ = new QTimer();
  reloadTimer_->setInterval(kReloadPeriodMs);
  QObject::connect(reloadTimer_, &QTimer::timeout, [this] { ReloadAccounts(); });
  reloadTimer_->start();

  OpenListener(ConnectionKind::Pop3);
  OpenListener(ConnectionKind::Smtp);
  if (ServerFlag("DaytimeEnabled", FlagCompare::Exact)) OpenListener(ConnectionKind::Daytime);
  if (ServerFlag("TelnetEnabled", FlagCompare::Exact)) OpenListener(ConnectionKind::Telnet);
  if (ServerFlag("WebMailEnabled", FlagCompare::Exact)) OpenListener(ConnectionKind::WebMail);
}

// A port that cannot be opened does not stop startup: `opened` stays false and the other listeners
// are still tried.
void CServerDlg::OpenListener(ConnectionKind kind) {
  Listener& listener = listeners_[KindSlot(kind)];
  // Telnet and WebMail report nothing about their listeners.
  bool logged = kind != ConnectionKind::Telnet && kind != ConnectionKind::WebMail;
  listener.socket = std::make_shared<CListeningSocket>(this);
  char text[96];
  // The sign is tested before the cast, which would turn -1 into 4294967295.
  if (listener.port >= 0 && listener.socket->Create(static_cast<unsigned>(listener.port)) &&
      listener.socket->Listen(5)) {
    if (logged) {
      std::snprintf(text, sizeof text, "Port %i (%s) ready", listener.port, KindName(kind));
      LogMessage(text);
    }
    listener.opened = true;
  } else if (logged) {
    std::snprintf(text, sizeof text, "Error setting port %i (%s)", listener.port, KindName(kind));
    LogMessage(text);
  }
}

void CServerDlg::OnDestroy() {
  if (reloadTimer_) reloadTimer_->stop();
  LogMessage("Larkpost stopped");
}

void CServerDlg::LogMessage(const std::string& text) { WriteLog(text); }

void CServerDlg::UpdateBusyIndicator() {
  if (!ServerFlag("ShowBusy", FlagCompare::Exact)) return;
  bool busy = !connectionList_.empty();
  iconId_ = busy ? kBusyIcon : kIdleIcon;
  // Built afresh each time, so repeated calls never pile up the busy suffix.
  title_ = std::string("Larkpost ") + kVersionText + (busy ? " (busy)" : "");
  if (busyDisplayChanged) busyDisplayChanged();
}
