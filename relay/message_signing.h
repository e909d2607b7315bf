// Which mail the relay signs and with what: the DkimSelector and
// DkimKeyFile settings, the From field's domain against the served hosts,
// and the signature over a stored message as it will go on the wire.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/account_tables.h"

struct SigningSetup {
  std::string selector;  // "DkimSelector"
  std::string keyFile;   // "DkimKeyFile": a PEM private key, RSA or Ed25519
  std::shared_ptr<const DomainTable> servedHosts;
};

// None unless both settings are given: then mail leaves unsigned, as it
// always has.
std::optional<SigningSetup> SigningFromSettings(std::shared_ptr<const DomainTable> servedHosts);

// The "DKIM-Signature:" field for a stored data file ("mail/<name>.in"),
// lines ending CR LF; "" when it is not signed: its From is at no served
// host, or signing failed (said through `log`: the mail goes unsigned,
// never held back for it).
std::string SignStoredMessage(const SigningSetup& setup, const std::string& dataFile,
                              const std::function<void(const std::string&)>& log);
