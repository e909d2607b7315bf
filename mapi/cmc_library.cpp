// Placeholder of the library binding until its loader is built: nothing is
// ever loaded, so no entry point is bound and every call answers a failure
// without calling anything.
#include "mapi/cmc_library.h"

bool CmcLibrary::IsMapiInstalled() { return false; }

bool CmcLibrary::Load() { return false; }

void CmcLibrary::Unload() {
  module_ = nullptr;
  queryConfiguration_ = nullptr;
  logon_ = nullptr;
  logoff_ = nullptr;
  free_ = nullptr;
  lookUp_ = nullptr;
  list_ = nullptr;
  send_ = nullptr;
  read_ = nullptr;
  actOn_ = nullptr;
}

CMC_return_code CmcLibrary::Logon(const std::string& user, const std::string& password) {
  if (logon_ == nullptr) return CMC_E_FAILURE;
  return logon_(nullptr, const_cast<char*>(user.c_str()), const_cast<char*>(password.c_str()), 0, CMC_NO_UI_ID,
                CMC_VERSION, 0, &logonId_, nullptr);
}

CMC_return_code CmcLibrary::Logoff() {
  if (logoff_ == nullptr) return CMC_E_FAILURE;
  return logoff_(logonId_, CMC_NO_UI_ID, 0, nullptr);
}

CMC_return_code CmcLibrary::Send(CMC_message* message) {
  if (send_ == nullptr) return CMC_E_FAILURE;
  return send_(logonId_, message, 0, CMC_NO_UI_ID, nullptr);
}

CmcLibrary& TheCmcLibrary() {
  static CmcLibrary library;
  return library;
}
