// The ten relay workers: each waits on the queue until a message is due,
// runs a pass over it, hands it back and goes straight on to the next.
#include "relay/relay_worker.h"

#include <netdb.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/settings.h"
#include "relay/connection_pool.h"
#include "relay/relay_commands.h"
#include "relay/relay_pass.h"
#include "relay/relay_queue.h"
#include "relay/smtp_client.h"

namespace {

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

// The relay's setup for one pass: TLS, and the login at the smart host.
struct RelaySetup {
  RelayTls tls = RelayTls::Off;
  std::optional<RelayLogin> login;
};

DeliveryResult DeliverThroughSettings(DeliveryJob job, const RelaySetup& setup, const std::string& name) {
  if (setup.login && setup.login->password.empty()) {
    // An empty password is most likely one that cannot be opened (another
    // registry.key): without the login the smart host would refuse, and
    // maybe bounce, the mail.
    DeliveryResult result;
    result.detail = "RelayPassword is empty or cannot be opened, so no login as " + setup.login->user;
    return result;
  }
  std::unique_ptr<RelayResolver> resolver = MakeSystemResolver(ReadServerSetting("RelayHost"));
  job.tls = setup.tls;
  job.login = setup.login;
  ConversationSettings settings = CurrentConversationSettings();
  // Mail queued earlier for a full exchanger goes first when it has room.
  settings.behindOthers = [&name](const std::string& destination) { return QueueBehindOthers(name, destination); };
  return DeliverRemote(job, *resolver, settings);
}

// The relay's TLS for one pass over message `name`; a RelayTls value it
// does not know is logged once for the pass.
RelayTls CurrentRelayTls(ServerContext& server, const std::string& name) {
  const std::string setting = ReadServerSetting("RelayTls");
  const bool serverHasTls = !ReadServerSetting("TlsCertFile").empty() && !ReadServerSetting("TlsKeyFile").empty();
  bool unknown = false;
  const RelayTls tls = RelayTlsFromSettings(setting, serverHasTls, unknown);
  if (unknown) {
    server.LogMessage("Relay " + name + ": RelayTls \"" + setting + "\" is not may, encrypt or verify; taken as may");
  }
  return tls;
}

// The login for one pass over message `name`: RelayUser's, only towards
// RelayHost, so that no mail exchanger ever sees the account.
std::optional<RelayLogin> CurrentRelayLogin(ServerContext& server, const std::string& name) {
  const std::string user = ReadServerSetting("RelayUser");
  if (user.empty()) return std::nullopt;
  if (ReadServerSetting("RelayHost").empty()) {
    server.LogMessage("Relay " + name + ": RelayUser is set but RelayHost is not; no login at mail exchangers");
    return std::nullopt;
  }
  return RelayLogin{user, ReadServerSetting("RelayPassword")};
}

PassSettings CurrentPassSettings() {
  return PassSettings{HeloName(), GiveUpHours(ReadServerSetting("RelayGiveUpHours")), std::time(nullptr)};
}

// A delivering pass signs; giving up sends nothing, so needs no signature.
PassSettings DeliveringPassSettings(const ServerContext& server) {
  PassSettings settings = CurrentPassSettings();
  settings.signing = SigningFromSettings(server.ServedHosts());
  return settings;
}

void RelayWorker(ServerContext& server) {
  RelayItem item;
  while (QueueWaitNext(item)) {
    const auto taken = std::chrono::steady_clock::now();
    PassSettings settings = DeliveringPassSettings(server);
    const DeliverFunction deliver = [setup = RelaySetup{CurrentRelayTls(server, item.name),
                                                        CurrentRelayLogin(server, item.name)},
                                  &item](const DeliveryJob& job) {
      return DeliverThroughSettings(job, setup, item.name);
    };
    SettlePass(server, item, RunRelayPass(server, item, deliver, settings), settings, taken);
  }
}

}  // namespace

void StartRelayWorkers(ServerContext& server) {
  SetCapacityHook(QueueWakeWaitingFor);
  // Never joined: a pass cut short by the end of the process is picked up
  // from the spool at the next start.
  for (int i = 0; i < kWorkers; ++i) std::thread(RelayWorker, std::ref(server)).detach();
}

void StopRelayWorkers() { QueueStop(); }

RelayGiveUp StartGiveUp(ServerContext& server, const std::string& name) {
  RelayItem item;
  RelayGiveUp held = QueueHoldForGiveUp(name, item);
  if (held != RelayGiveUp::Started) return held;
  // Detached like the workers: cut short by the end of the process, the
  // message is still in the spool and queued again at the next start.
  try {
    std::thread([&server, item] { GiveUpHeldMessage(server, item, CurrentPassSettings()); }).detach();
  } catch (const std::system_error& error) {
    // Out of threads is the machine's state, not the message's: it stays
    // queued and the command can be given again.
    QueueRelease(name);
    server.LogMessage("Relay " + name + ": cannot start giving it up (" + error.what() + ")");
    return RelayGiveUp::InDelivery;
  }
  return held;
}
