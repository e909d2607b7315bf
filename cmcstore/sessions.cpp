// The session table.
#include "cmcstore/sessions.h"

#include <map>
#include <mutex>

namespace cmcstore {
namespace {

std::mutex g_mutex;
std::map<CMC_session_id, std::string> g_sessions;
CMC_session_id g_last = 0;

}  // namespace

CMC_session_id OpenSession(const std::string& root) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // 0 is "no session"; an id still open is never handed out twice.
  do {
    ++g_last;
  } while (g_last == 0 || g_sessions.count(g_last) != 0);
  g_sessions[g_last] = root;
  return g_last;
}

bool CloseSession(CMC_session_id id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_sessions.erase(id) == 1;
}

std::optional<std::string> SessionRoot(CMC_session_id id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_sessions.find(id);
  if (it == g_sessions.end()) return std::nullopt;
  return it->second;
}

}  // namespace cmcstore
