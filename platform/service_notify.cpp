#include "platform/service_notify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <string>

namespace platform {
namespace {

// The environment is left as it is (unset_environment 0): later reloads and
// the shutdown notify through the same socket.
void Notify(const std::string& state) { sd_notify(0, state.c_str()); }

}  // namespace

void NotifyServiceReady() { Notify("READY=1"); }

void NotifyServiceReloading() {
  // The reload's start on CLOCK_MONOTONIC: later service managers want it
  // beside RELOADING=1 to tell this reload from an earlier one.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  Notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void NotifyServiceStopping() { Notify("STOPPING=1"); }

}  // namespace platform
