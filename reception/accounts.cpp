#include "reception/accounts.h"

#include "platform/message_box.h"
#include "platform/paths.h"
#include "platform/text_file.h"

bool FileExists(const std::string& path) { return platform::FileExists(path); }

void EnsureDomainFile(bool tell) {
  if (FileExists("domain.ini")) return;
  platform::TextFile file;
  if (!file.Open("domain.ini", platform::FileMode::Write)) return;
  file.Write(std::string(kDefaultHostName) + "\n");
  file.Close();
  if (tell) {
    std::string text = std::string("现在设定缺省的收件主机名为: ") + kDefaultHostName +
                       "\r\n\r\n即,现在的收件地址为: XXX@" + kDefaultHostName +
                       "\r\n\r\n用户可以在“系统设定”项中重新设定";
    platform::ShowMessageBox(text, "提示", platform::MsgButtons::Ok, platform::MsgAnswer::Ok);
  }
}

void CreateEmptyUserFile() {
  platform::TextFile file;
  if (file.Open("popusers.ini", platform::FileMode::Write, false, true)) file.Close();
}


// --- placeholders, replaced by the real account file code ---
void LoadAccounts(UserTable&, DomainTable&, const LogFn&) {}
bool WriteUserFile(const UserTable&) { return false; }
bool AppendUserLine(const UserRecord&) { return false; }
const UserRecord* FindUserIn(const UserTable&, const std::string&) { return nullptr; }
bool IsServedHostIn(const DomainTable&, const std::string&) { return false; }
bool UserHasFlagIn(const UserTable&, const std::string&, char) { return false; }
bool ReadAliasFile(std::vector<AliasEntry>&, const LogFn&) { return false; }
bool IsPlainFolderName(const std::string&) { return false; }
bool IsStorableUserField(const std::string&) { return false; }
std::string HashPassword(const std::string&) { return ""; }
