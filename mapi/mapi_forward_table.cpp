// Loading of mapifwd.ctl.
#include "mapi/mapi_forward_table.h"

#include <vector>

#include "mapi/cmc_parse.h"
#include "platform/text_file.h"

namespace {

// A value as it may appear in a log line: control characters shown as '?'.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

// Why the entry cannot be used, or nothing when it can.
const char* Refusal(const MapiForwardEntry& entry) {
  // The routing line is "X-CMC_TO:user;address;": a ';' in either would
  // move the address, one in the account name is no account.
  for (const std::string* value : {&entry.fromUser, &entry.mapiUser, &entry.mapiAddress}) {
    if (value->find(';') != std::string::npos) return "a value holds ';'";
  }
  // Cutting would hand the mail to some other recipient.
  if (entry.mapiUser.size() > kMapiUserRoom) return "the MAPI name is longer than 63 characters";
  if (entry.mapiAddress.size() > kMapiAddressRoom) return "the MAPI address is longer than 46 characters";
  return nullptr;
}

}  // namespace

void LoadMapiForwardTable(MapiForwardTable& table, const std::function<void(const std::string&)>& log) {
  table.clear();
  platform::TextFile file;
  if (!file.Open(kMapiForwardFile, platform::FileMode::Read)) return;
  // Whole lines: one read in pieces would shift every later entry. A last
  // line without its line end still counts.
  std::vector<std::string> lines;
  std::string line;
  while (file.ReadLine(line, std::string::npos)) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  file.Close();
  std::size_t i = 0;
  for (; i + 3 <= lines.size(); i += 3) {
    MapiForwardEntry entry{lines[i], lines[i + 1], lines[i + 2]};
    if (const char* why = Refusal(entry)) {
      if (log) log(std::string(kMapiForwardFile) + ": entry for " + Printable(entry.fromUser) + " left out, " + why);
      continue;
    }
    table.push_back(std::move(entry));
  }
  if (i < lines.size() && log) log(std::string(kMapiForwardFile) + ": incomplete last entry left out");
}
