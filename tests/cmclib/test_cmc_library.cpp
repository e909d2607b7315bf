// A CMC library for the binding's tests, built twice: complete, and without
// cmc_list (CMCTEST_WITHOUT_LIST). Logon accepts one fixed profile and
// password and insists on the arguments the binding must pass; each call is
// appended as one line to the file named by LARKPOST_CMCTEST_RECORD (when
// set); cmc_send answers the number in LARKPOST_CMCTEST_SEND_CODE (0 when
// unset) and cmc_logoff the one in LARKPOST_CMCTEST_LOGOFF_CODE.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mapi/cmc.h"

namespace {

// cmc_logon compares both strings with strcmp, so a name or password in another letter case is
// refused.
constexpr const char* kProfile = "TestProfile";
constexpr const char* kPassword = "TestSecret";
// The one session id ever handed out. Nothing is remembered between calls: cmc_send and cmc_logoff
// only compare against this number, so they accept it even without a preceding logon.
constexpr CMC_session_id kSession = 4242;

// Opens and closes the file for each line, so a test can read the line as soon as the call has
// returned, and append mode keeps earlier lines. When the file cannot be opened the line is
// dropped and the call's answer stays the same.
void Record(const std::string& line) {
  const char* path = std::getenv("LARKPOST_CMCTEST_RECORD");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Reads the environment at each call, so a test can change the answer between two calls. "11"
// gives code 11; text that does not start with a number gives 0, as strtoul does.
CMC_return_code CodeFrom(const char* variable) {
  const char* text = std::getenv(variable);
  return text == nullptr ? CMC_SUCCESS : static_cast<CMC_return_code>(std::strtoul(text, nullptr, 10));
}

// A std::string must not be built from a null pointer, and "(none)" keeps a missing string apart
// from an empty one in the record.
std::string Text(const char* s) { return s == nullptr ? "(none)" : s; }

// The recipients as "name<address>" up to the one marked last.
std::string Recipients(const CMC_recipient* r) {
  std::string out;
  for (; r != nullptr; ++r) {
    // Every entry adds at least "<>", so `out` is empty only before the first one and the comma
    // falls between entries: "A<a@x>,(none)<b@x>" when the second has no name.
    out += (out.empty() ? "" : ",") + Text(r->name) + "<" + Text(r->address) + ">";
    // Tested after the entry is added, so the marked one is included. The array comes without a
    // count: this flag is the only thing that stops the walk.
    if (r->recip_flags & CMC_RECIP_LAST_ELEMENT) break;
  }
  return out;
}

}  // namespace

extern "C" {

// C linkage and default visibility keep the plain name exported, even in a build that hides
// symbols, so it can be looked up by name.
__attribute__((visibility("default"))) CMC_return_code cmc_logon(CMC_string service, CMC_string user,
                                                                 CMC_string password, CMC_enum character_set,
                                                                 CMC_ui_id ui_id, CMC_uint16 caller_cmc_version,
                                                                 CMC_flags logon_flags, CMC_session_id* session,
                                                                 CMC_extension* logon_extensions) {
  // Comes first because the code below passes `user` and `password` to strcmp and writes through
  // `session`.
  if (service != nullptr || character_set != 0 || ui_id != 0 || caller_cmc_version != 100 || logon_flags != 0 ||
      session == nullptr || logon_extensions != nullptr || user == nullptr || password == nullptr) {
    Record("logon bad arguments");
    return CMC_E_INVALID_PARAMETER;
  }
  if (std::strcmp(user, kProfile) != 0 || std::strcmp(password, kPassword) != 0) {
    // The record names the user but not the password.
    Record("logon refused user=" + Text(user));
    return CMC_E_LOGON_FAILURE;
  }
  *session = kSession;
  Record("logon accepted user=" + Text(user));
  return CMC_SUCCESS;
}

__attribute__((visibility("default"))) CMC_return_code cmc_send(CMC_session_id session, CMC_message* message,
                                                                CMC_flags send_flags, CMC_ui_id ui_id,
                                                                CMC_extension* send_extensions) {
  if (send_flags != 0 || ui_id != 0 || send_extensions != nullptr || message == nullptr) {
    Record("send bad arguments");
    return CMC_E_INVALID_PARAMETER;
  }
  if (session != kSession) {
    Record("send session=" + std::to_string(session));
    return CMC_E_INVALID_SESSION_ID;
  }
  // Recorded before the answer is chosen, so a send told to fail still shows its subject and
  // recipients.
  Record("send subject=" + Text(message->subject) + " to=" + Recipients(message->recipients));
  return CodeFrom("LARKPOST_CMCTEST_SEND_CODE");
}

__attribute__((visibility("default"))) CMC_return_code cmc_logoff(CMC_session_id session, CMC_ui_id ui_id,
                                                                  CMC_flags logoff_flags,
                                                                  CMC_extension* logoff_extensions) {
  if (ui_id != 0 || logoff_flags != 0 || logoff_extensions != nullptr) return CMC_E_INVALID_PARAMETER;
  // Written before the id is checked, so a wrong session shows up in the record too.
  Record("logoff session=" + std::to_string(session));
  return session == kSession ? CodeFrom("LARKPOST_CMCTEST_LOGOFF_CODE") : CMC_E_INVALID_SESSION_ID;
}

// Bound by the gateway but never called by it.
__attribute__((visibility("default"))) CMC_return_code cmc_query_configuration(CMC_session_id, CMC_enum, CMC_buffer,
                                                                               CMC_extension*) {
  Record("query_configuration");
  return CMC_E_NOT_SUPPORTED;
}
// Leaves the buffer alone: no call in this library hands out memory.
__attribute__((visibility("default"))) CMC_return_code cmc_free(CMC_buffer) {
  Record("free");
  return CMC_E_NOT_SUPPORTED;
}
__attribute__((visibility("default"))) CMC_return_code cmc_look_up(CMC_session_id, CMC_recipient*, CMC_flags, CMC_ui_id,
                                                                   CMC_uint32*, CMC_recipient**, CMC_extension*) {
  Record("look_up");
  return CMC_E_NOT_SUPPORTED;
}
#ifndef CMCTEST_WITHOUT_LIST
// Left out of the second build while the other exports stay, so only the lookup of this name fails
// there.
__attribute__((visibility("default"))) CMC_return_code cmc_list(CMC_session_id, CMC_string, CMC_flags,
                                                                CMC_message_reference*, CMC_uint32*, CMC_ui_id, void**,
                                                                CMC_extension*) {
  Record("list");
  return CMC_E_NOT_SUPPORTED;
}
#endif
__attribute__((visibility("default"))) CMC_return_code cmc_read(CMC_session_id, CMC_message_reference*, CMC_flags,
                                                                CMC_message**, CMC_ui_id, CMC_extension*) {
  Record("read");
  return CMC_E_NOT_SUPPORTED;
}
__attribute__((visibility("default"))) CMC_return_code cmc_act_on(CMC_session_id, CMC_message_reference*, CMC_enum,
                                                                  CMC_message*, CMC_ui_id, CMC_flags, CMC_extension*) {
  Record("act_on");
  return CMC_E_NOT_SUPPORTED;
}

}  // extern "C"
