// The account file reader: any popusers.ini gives accounts whose names can
// be mailbox folders, in upper case; a table read from it is written back
// and read again unchanged, as the account commands do. The locked rewrite
// gives every line back as it was stored; only an unended last line gains
// a line end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/user_file.h"
#include "harness/workdir.h"
#include "platform/ascii.h"
#include "platform/text_file.h"
#include "reception/accounts.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "user file: %s\n", what);
  std::abort();
}

bool Same(const UserTable& a, const UserTable& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].userName != b[i].userName || a[i].passwordHash != b[i].passwordHash || a[i].flags != b[i].flags ||
        a[i].comment != b[i].comment) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::EnterFreshFolder();
  fuzzing::Put("popusers.ini", {reinterpret_cast<const char*>(data), size});
  UserTable users;
  Check(ReadUserFile(users, [](const std::string&) {}), "an existing file was not read");
  bool storable = true;
  for (const UserRecord& user : users) {
    Check(IsPlainFolderName(user.userName), "an account name that is no folder name");
    Check(platform::ToUpperAscii(user.userName) == user.userName, "an account name not in upper case");
    storable = storable && IsStorableUserRecord(user);
  }
  if (storable) {
    Check(WriteUserFile(users), "the table could not be written back");
    UserTable again;
    Check(ReadUserFile(again, {}), "the written file was not read");
    Check(Same(users, again), "the table changed on its way through the file");
  }

  std::string input(reinterpret_cast<const char*>(data), size);
  fuzzing::Put("popusers.ini", input);
  Check(EditUserFile([](UserFileLines&) { return true; }) == UserFileEditResult::Written, "a rewrite failed");
  if (!input.empty() && input.back() != '\n') input += "\r\r\n";
  std::string stored;
  Check(platform::ReadWholeFile("popusers.ini", stored) && stored == input, "a rewrite changed a line");
  return 0;
}
