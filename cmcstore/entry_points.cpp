// The nine CMC 1.0 entry points the gateway binds by name: the only symbols
// this library exports (cmcstore.map). Logon checks the [CmcStore]
// profile and password, send files into Maildirs; the calls the server never
// makes answer "not supported". No exception crosses into the C caller.
#include <new>
#include <type_traits>

#include "cmcstore/send.h"
#include "cmcstore/sessions.h"
#include "cmcstore/store_config.h"
#include "mapi/cmc.h"

#define CMCSTORE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

template <typename Call>
CMC_return_code Guarded(Call call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return CMC_E_INSUFFICIENT_MEMORY;
  } catch (...) {
    return CMC_E_FAILURE;
  }
}

}  // namespace

CMCSTORE_EXPORT CMC_return_code cmc_logon(CMC_string /*service*/, CMC_string user, CMC_string password,
                                          CMC_enum /*character_set*/, CMC_ui_id /*ui_id*/,
                                          CMC_uint16 caller_cmc_version, CMC_flags /*logon_flags*/,
                                          CMC_session_id* session, CMC_extension* /*logon_extensions*/) {
  return Guarded([&] {
    if (caller_cmc_version != CMC_VERSION) return CMC_E_UNSUPPORTED_VERSION;
    if (session == nullptr) return CMC_E_INVALID_PARAMETER;
    *session = 0;
    cmcstore::StoreConfig config;
    if (!cmcstore::ReadStoreConfig(config)) return CMC_E_LOGON_FAILURE;
    // Both compared, whatever the first gives: the time says nothing.
    bool profile_ok = cmcstore::SameSecret(user ? user : "", config.profile);
    bool password_ok = cmcstore::SameSecret(password ? password : "", config.password);
    if (!(profile_ok & password_ok)) return CMC_E_LOGON_FAILURE;
    *session = cmcstore::OpenSession(config.folder);
    return CMC_SUCCESS;
  });
}

CMCSTORE_EXPORT CMC_return_code cmc_logoff(CMC_session_id session, CMC_ui_id /*ui_id*/, CMC_flags /*logoff_flags*/,
                                           CMC_extension* /*logoff_extensions*/) {
  return Guarded([&] { return cmcstore::CloseSession(session) ? CMC_SUCCESS : CMC_E_INVALID_SESSION_ID; });
}

CMCSTORE_EXPORT CMC_return_code cmc_send(CMC_session_id session, CMC_message* message, CMC_flags /*send_flags*/,
                                         CMC_ui_id /*ui_id*/, CMC_extension* /*send_extensions*/) {
  return Guarded([&] {
    std::optional<std::string> root = cmcstore::SessionRoot(session);
    if (!root) return CMC_E_INVALID_SESSION_ID;
    if (message == nullptr) return CMC_E_INVALID_PARAMETER;
    return cmcstore::SendMessage(*root, *message);
  });
}

// This provider never hands out memory: only "nothing" can be freed.
CMCSTORE_EXPORT CMC_return_code cmc_free(CMC_buffer memory) {
  return memory == nullptr ? CMC_SUCCESS : CMC_E_NOT_SUPPORTED;
}

CMCSTORE_EXPORT CMC_return_code cmc_query_configuration(CMC_session_id, CMC_enum, CMC_buffer, CMC_extension*) {
  return CMC_E_NOT_SUPPORTED;
}

CMCSTORE_EXPORT CMC_return_code cmc_look_up(CMC_session_id, CMC_recipient*, CMC_flags, CMC_ui_id, CMC_uint32*,
                                            CMC_recipient**, CMC_extension*) {
  return CMC_E_NOT_SUPPORTED;
}

CMCSTORE_EXPORT CMC_return_code cmc_list(CMC_session_id, CMC_string, CMC_flags, CMC_message_reference*, CMC_uint32*,
                                         CMC_ui_id, void**, CMC_extension*) {
  return CMC_E_NOT_SUPPORTED;
}

CMCSTORE_EXPORT CMC_return_code cmc_read(CMC_session_id, CMC_message_reference*, CMC_flags, CMC_message**, CMC_ui_id,
                                         CMC_extension*) {
  return CMC_E_NOT_SUPPORTED;
}

CMCSTORE_EXPORT CMC_return_code cmc_act_on(CMC_session_id, CMC_message_reference*, CMC_enum, CMC_message*, CMC_ui_id,
                                           CMC_flags, CMC_extension*) {
  return CMC_E_NOT_SUPPORTED;
}

// The exports have exactly the types the gateway binds them as.
static_assert(std::is_same_v<decltype(&cmc_query_configuration), CMC_QUERY_CONFIGURATION>);
static_assert(std::is_same_v<decltype(&cmc_logon), CMC_LOGON>);
static_assert(std::is_same_v<decltype(&cmc_logoff), CMC_LOGOFF>);
static_assert(std::is_same_v<decltype(&cmc_free), CMC_FREE>);
static_assert(std::is_same_v<decltype(&cmc_look_up), CMC_LOOK_UP>);
static_assert(std::is_same_v<decltype(&cmc_list), CMC_LIST>);
static_assert(std::is_same_v<decltype(&cmc_send), CMC_SEND>);
static_assert(std::is_same_v<decltype(&cmc_read), CMC_READ>);
static_assert(std::is_same_v<decltype(&cmc_act_on), CMC_ACT_ON>);
