// The main window's account tables: loading, saving and lookups.
#include "core/server_dlg.h"
#include "reception/accounts.h"

// Both tables are emptied and refilled in place, so a record pointer from FindUser must not be
// kept across this call.
void CServerDlg::ReloadAccounts() {
  LoadAccounts(users, domains, [this](const std::string& text) { LogMessage(text); });
}

void CServerDlg::SaveUserFile() {
  // Callers get no result: after a failure the tables in memory still hold the unsaved change.
  if (!WriteUserFile(users)) LogMessage("写入用户文件失败!");
}

const UserRecord* CServerDlg::FindUser(const std::string& name) const { return FindUserIn(users, name); }

bool CServerDlg::IsServedHost(const std::string& host) const { return IsServedHostIn(domains, host); }

bool CServerDlg::UserHasFlag(const std::string& name, char letter) const {
  return UserHasFlagIn(users, name, letter);
}
