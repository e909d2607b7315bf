// The CMC library binding: the settings that say whether and which library
// to load, dlopen/dlsym in place of the original loader, and the three calls
// the gateway makes through the bound entry points.
#include "mapi/cmc_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mapi/cmc_library_name.h"
#include "platform/installed_files.h"
#include "platform/message_box.h"
#include "platform/settings_store.h"

namespace {

constexpr const char* kSubsystemKey = "SOFTWARE\\Microsoft\\Windows Messaging Subsystem";

// Boxes of Load: shown before the main window exists, so without an owner.
void ShowLoadError(const char* text) {
  platform::ShowMessageBox(text, "Error", platform::MsgButtons::Ok, platform::MsgAnswer::Ok);
}

// Binds one entry point; false (and its box) when the library lacks it.
template <typename Fn>
bool Bind(void* module, const char* symbol, const char* missing_text, Fn& slot) {
  void* address = ::dlsym(module, symbol);
  if (address == nullptr) {
    ShowLoadError(missing_text);
    return false;
  }
  slot = reinterpret_cast<Fn>(address);
  return true;
}

}  // namespace

bool CmcLibrary::IsMapiInstalled() {
  if (!platform::SettingsKeyExists(kSubsystemKey)) return false;
  // Exactly "1": " 1", "1 " and "01" are not, nor anything longer.
  return platform::ReadSetting(kSubsystemKey, "MAPI") == "1";
}

bool CmcLibrary::Load() {
  if (!IsMapiInstalled()) return false;
  Unload();
  std::vector<std::string> files =
      CmcLibraryFiles(platform::ReadSetting("Mail", "CMCDLLNAME32"), platform::ExecutableFolder(), InstalledCmcFolder());
  // The loader's reasons (a path and what failed, never a setting's secret)
  // help whoever set the name; the box is all the user is shown.
  std::string why = files.empty() ? "the name is longer than 30 characters, or the program's folder is unknown" : "";
  for (const std::string& file : files) {
    module_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ != nullptr) break;
    const char* reason = ::dlerror();
    why += (why.empty() ? "" : "; ") + std::string(reason != nullptr ? reason : "not loaded");
  }
  if (module_ == nullptr) {
    std::fprintf(stderr, "larkpost: CMC library: %s\n", why.c_str());
    std::fflush(stderr);
    ShowLoadError("Unable to Load MAPI/CMC Lintary");
    return false;
  }
  // In the interface's order; the first missing one stops the rest from
  // being looked up. The library stays loaded until Unload either way.
  return Bind(module_, "cmc_query_configuration", "Cannot Load cmc_query_configurations process addres.",
              queryConfiguration_) &&
         Bind(module_, "cmc_logon", "Cannot Load cmc_logon process address.", logon_) &&
         Bind(module_, "cmc_logoff", "Cannot Load cmc_logoff process address.", logoff_) &&
         Bind(module_, "cmc_free", "Cannot Load cmc_free process address.", free_) &&
         Bind(module_, "cmc_look_up", "Cannot Load cmc_look_up process address.", lookUp_) &&
         Bind(module_, "cmc_list", "Cannot Load cmc_list process address.", list_) &&
         Bind(module_, "cmc_send", "Cannot Load cmc_send process address.", send_) &&
         Bind(module_, "cmc_read", "Cannot Load cmc_read process address.", read_) &&
         Bind(module_, "cmc_act_on", "Cannot Load cmc_acto_on process address.", actOn_);
}

void CmcLibrary::Unload() {
  if (module_ != nullptr) ::dlclose(module_);
  module_ = nullptr;
  logonId_ = 0;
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
  // The interface takes writable strings; the library gets copies, and the
  // password's copy is wiped once the call is over.
  std::string user_copy = user;
  std::string password_copy = password;
  CMC_return_code code =
      logon_(nullptr, user_copy.data(), password_copy.data(), 0, CMC_NO_UI_ID, CMC_VERSION, 0, &logonId_, nullptr);
  ::explicit_bzero(password_copy.data(), password_copy.size());
  return code;
}

CMC_return_code CmcLibrary::Logoff() {
  if (logoff_ == nullptr) return CMC_E_FAILURE;
  CMC_return_code code = logoff_(logonId_, CMC_NO_UI_ID, 0, nullptr);
  logonId_ = 0;
  return code;
}

CMC_return_code CmcLibrary::Send(CMC_message* message) {
  if (send_ == nullptr) return CMC_E_FAILURE;
  return send_(logonId_, message, 0, CMC_NO_UI_ID, nullptr);
}

CmcLibrary& TheCmcLibrary() {
  // Never destroyed in the server: it ends with _exit (the gateway worker may
  // still be inside the library), and the system unmaps the library then.
  static CmcLibrary library;
  return library;
}
