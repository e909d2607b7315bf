/*
 * Turns settings into the start's decisions: which listeners open, whether IPv6 joins in, and
 * which TLS pair is loaded; nothing is kept here between calls.
 */
#include "app/start_settings.h"

#include "core/settings.h"

bool ListenerEnabled(ConnectionKind kind) {
  switch (kind) {
    case ConnectionKind::Daytime: return ServerFlag("DaytimeEnabled", FlagCompare::Exact);
    case ConnectionKind::Telnet: return ServerFlag("TelnetEnabled", FlagCompare::Exact);
    case ConnectionKind::WebMail: return ServerFlag("WebMailEnabled", FlagCompare::Exact);
    // A kind added later opens unless it gets a switch here.
    default: return true;
  }
}

bool ListenDualStack() {
  const std::string ipv6 = ReadServerSetting("ListenIpv6");
  return ipv6.empty() || IsFlagOn(ipv6, FlagCompare::Exact);
}

std::unique_ptr<platform::TlsCredentials> LoadConfiguredTls(std::string& error) {
  // A message left from before would make TLS switched off look like a failed load.
  error.clear();
  const std::string cert = ReadServerSetting("TlsCertFile"), key = ReadServerSetting("TlsKeyFile");
  if (cert.empty() && key.empty()) return nullptr;
  if (cert.empty() || key.empty()) {
    error = "TlsCertFile and TlsKeyFile must both be set";
    return nullptr;
  }
  return platform::TlsCredentials::Load(cert, key, error);
}
