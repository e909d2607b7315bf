// The served-host file reader, through the account load that reads it at
// every start and reload.
#include <cstddef>
#include <cstdint>
#include <string>

#include "harness/workdir.h"
#include "reception/accounts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::EnterFreshFolder();
  static const bool ready = [] {
    fuzzing::Put("popusers.ini", "'bob';'00000000';'';''\r\r\n");
    return true;
  }();
  (void)ready;
  fuzzing::Put("domain.ini", {reinterpret_cast<const char*>(data), size});
  UserTable users;
  DomainTable domains;
  LoadAccounts(users, domains, [](const std::string&) {});
  for (const std::string& host : domains) (void)IsServedHostIn(domains, host);
  return 0;
}
