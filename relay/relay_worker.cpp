// The ten relay workers: each takes the next due message from the queue,
// runs a pass over it and hands it back, pausing so that a worker spends at
// least 2.5 s between two messages.
#include "relay/relay_worker.h"

#include <netdb.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "core/settings.h"
#include "relay/relay_pass.h"
#include "relay/relay_queue.h"
#include "relay/smtp_client.h"

namespace {

using namespace std::chrono_literals;
constexpr int kWorkers = 10;

// The machine's fully qualified name, looked up once and only when the
// setting leaves it to us.
const std::string& MachineName() {
  static std::once_flag once;
  static std::string name;
  std::call_once(once, [] {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
      name = "localhost";
      return;
    }
    name = host;
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) == 0) {
      if (found != nullptr && found->ai_canonname != nullptr) name = found->ai_canonname;
      ::freeaddrinfo(found);
    }
  });
  return name;
}

std::string HeloName() {
  std::string name = ReadServerSetting("HeloName");
  return name.empty() ? MachineName() : name;
}

DeliveryResult DeliverThroughSettings(const DeliveryJob& job) {
  std::unique_ptr<RelayResolver> resolver = MakeSystemResolver(ReadServerSetting("RelayHost"));
  return DeliverRemote(job, *resolver);
}

[[noreturn]] void RelayWorker(ServerContext& server) {
  const DeliverFunction deliver = DeliverThroughSettings;
  for (;;) {
    std::this_thread::sleep_for(1000ms);
    RelayItem item;
    do {
      std::this_thread::sleep_for(500ms);
    } while (!QueuePickNext(item));
    PassSettings settings{HeloName(), GiveUpHours(ReadServerSetting("RelayGiveUpHours")), std::time(nullptr)};
    PassOutcome outcome = RunRelayPass(server, item, deliver, settings);
    std::this_thread::sleep_for(1000ms);
    if (outcome.finished) {
      QueueRemove(item.name);
    } else {
      item.retryAt = std::chrono::steady_clock::now() + outcome.retryAfter;
      QueueBumpTries(item);
    }
  }
}

}  // namespace

void StartRelayWorkers(ServerContext& server) {
  // Never joined: a pass cut short by the end of the process is picked up
  // from the spool at the next start.
  for (int i = 0; i < kWorkers; ++i) std::thread(RelayWorker, std::ref(server)).detach();
}
