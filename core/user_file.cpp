// popusers.ini as lines, and its locked rewrite.
#include "core/user_file.h"

std::optional<UserRecord> ParseUserLine(const std::string&) { return std::nullopt; }
std::string FormatUserLine(const UserRecord& user) {
  return "'" + user.userName + "';'" + user.passwordHash + "';'" + user.flags + "';'" + user.comment + "'";
}
UserFileLine MakeUserLine(const UserRecord& user) { return {FormatUserLine(user), user}; }
bool IsStorableUserField(const std::string& field) {
  return field.find_first_of(std::string(";\r\n\0", 4)) == std::string::npos;
}
bool IsStorableUserRecord(const UserRecord& user) {
  for (const std::string* field : {&user.userName, &user.passwordHash, &user.flags, &user.comment}) {
    if (!IsStorableUserField(*field)) return false;
  }
  // The loader reads at most 254 characters a line, CR LF included; a longer
  // line would come back as other, cut records.
  return FormatUserLine(user).size() + 2 <= 254;
}
UserFileEditResult EditUserFile(const std::function<bool(UserFileLines&)>&) { return UserFileEditResult::Failed; }
bool AppendAccount(UserFileLines& lines, const UserRecord& user) {
  lines.push_back(MakeUserLine(user));
  return true;
}
bool RemoveFirstAccount(UserFileLines&, const std::string&) { return false; }
