// The CMC library the gateway hands mail to: found through the settings,
// loaded once at process start, its nine entry points bound by name, and
// the three calls the gateway makes. One object for the whole process.
#pragma once

#include <string>

#include "mapi/cmc.h"

class CmcLibrary {
 public:
  CmcLibrary() = default;
  virtual ~CmcLibrary() { Unload(); }
  CmcLibrary(const CmcLibrary&) = delete;
  CmcLibrary& operator=(const CmcLibrary&) = delete;

  // Whether the messaging subsystem is registered: the value "MAPI" of the
  // settings section "SOFTWARE\Microsoft\Windows Messaging Subsystem" is
  // exactly "1".
  static bool IsMapiInstalled();
  // Loads the library named by the value "CMCDLLNAME32" of the settings
  // section "Mail" (our own provider beside the executable when absent) and
  // binds the nine entry points in order; the first failure is shown in a
  // message box and gives false.
  bool Load();
  void Unload();
  // All nine entry points bound (Load answered true).
  bool IsLoaded() const { return actOn_ != nullptr; }

  // The library's codes, unchanged; non-zero without calling anything when
  // the entry point is not bound.
  CMC_return_code Logon(const std::string& user, const std::string& password);
  CMC_return_code Logoff();
  CMC_return_code Send(CMC_message* message);

 private:
  void* module_ = nullptr;
  CMC_session_id logonId_ = 0;
  CMC_QUERY_CONFIGURATION queryConfiguration_ = nullptr;
  CMC_LOGON logon_ = nullptr;
  CMC_LOGOFF logoff_ = nullptr;
  CMC_FREE free_ = nullptr;
  CMC_LOOK_UP lookUp_ = nullptr;
  CMC_LIST list_ = nullptr;
  CMC_SEND send_ = nullptr;
  CMC_READ read_ = nullptr;
  CMC_ACT_ON actOn_ = nullptr;
};

// The process's one library object.
CmcLibrary& TheCmcLibrary();
