// Placeholder of the library binding until it is built: nothing is ever
// loaded, and every call answers a failure without calling anything.
#include "mapi/cmc_library.h"

bool CmcLibrary::IsMapiInstalled() { return false; }

bool CmcLibrary::Load() { return false; }

void CmcLibrary::Unload() {}

CMC_return_code CmcLibrary::Logon(const std::string&, const std::string&) { return CMC_E_FAILURE; }

CMC_return_code CmcLibrary::Logoff() { return CMC_E_FAILURE; }

CMC_return_code CmcLibrary::Send(CMC_message*) { return CMC_E_FAILURE; }

CmcLibrary& TheCmcLibrary() {
  static CmcLibrary library;
  return library;
}
