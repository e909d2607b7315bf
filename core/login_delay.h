// Login attempts on client connections: an answer waits out the peer
// address's slowdown on a timer of the window thread, which serves every
// other connection meanwhile.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/server_context.h"

// Runs answer with the connection's index now when the peer address is not
// slowed; otherwise later on the window thread, and then only if the
// connection is still open. True when answer ran within this call.
bool AnswerLoginAttempt(ServerContext& server, const std::shared_ptr<CClientSocket>& socket, const std::string& peer,
                        std::function<void(int index)> answer);

// Counts a failed login from the peer address; logs the address when this
// failure starts its slowdown.
void CountFailedLogin(ServerContext& server, const std::string& peer);
