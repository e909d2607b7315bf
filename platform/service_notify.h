// Readiness and state changes told to the service manager that started the
// process (systemd's notification protocol, sd_notify(3)), so that
// `systemctl start` returns once the ports listen. Without NOTIFY_SOCKET in
// the environment, as everywhere but under a Type=notify unit, each call does
// nothing.
#pragma once

namespace platform {

// Start-up is over: every configured listener is bound.
void NotifyServiceReady();
// A reload (SIGHUP) begins; NotifyServiceReady ends it.
void NotifyServiceReloading();
// Shutdown has begun.
void NotifyServiceStopping();

}  // namespace platform
