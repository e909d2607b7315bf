#include "core/login_delay.h"

#include "platform/window_thread.h"

bool AnswerLoginAttempt(ServerContext& server, const std::shared_ptr<CClientSocket>& socket, const std::string& peer,
                        std::function<void(int index)> answer) {
  LoginThrottle::Clock::time_point now = LoginThrottle::Clock::now();
  LoginThrottle::Clock::time_point at = server.Logins().Book(peer, now);
  if (at <= now) {
    answer(server.FindConnection(socket.get()));
    return true;
  }
  // Rounded up: the answer never goes out before its time.
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(at - now);
  // The socket is held weakly: a connection that ended meanwhile (the
  // client gave up, or the server stopped) is gone, and so is its answer.
  // Settled first either way, so the answer counts its own failure once
  // and a login it lets through next (a pipelined one) is booked afresh.
  platform::RunOnWindowThreadAfter(
      wait, [&server, peer, weak = std::weak_ptr<CClientSocket>(socket), answer = std::move(answer)] {
        server.Logins().Settle(peer);
        std::shared_ptr<CClientSocket> open = weak.lock();
        if (!open) return;
        int index = server.FindConnection(open.get());
        if (index >= 0) answer(index);
      });
  return false;
}

void CountFailedLogin(ServerContext& server, const std::string& peer) {
  LoginThrottle& logins = server.Logins();
  if (logins.Failed(peer, LoginThrottle::Clock::now())) {
    server.LogMessage("Logins from " + peer + " slowed: " + std::to_string(logins.policy().freeFailures) +
                      " failed logins");
  }
}
