/*
 * Builds the signing setup from two settings and signs a stored message under its author's domain.
 * The served-host check precedes the reading of the key and the body, so mail of other domains
 * costs only a header read and leaves no log line. Every later failure is logged and returns "".
 */
#include "relay/message_signing.h"

#include <fstream>

#include "core/settings.h"
#include "platform/text_file.h"
#include "relay/delivery_report.h"
#include "relay/dkim_signature.h"
#include "relay/wire_data.h"

std::optional<SigningSetup> SigningFromSettings(std::shared_ptr<const DomainTable> servedHosts) {
  SigningSetup setup{ReadServerSetting("DkimSelector"), ReadServerSetting("DkimKeyFile"), std::move(servedHosts)};
  if (setup.selector.empty() || setup.keyFile.empty()) return std::nullopt;
  return setup;
}

std::string SignStoredMessage(const SigningSetup& setup, const std::string& dataFile,
                              const std::function<void(const std::string&)>& log) {
  // d= is the author's domain, so that DMARC finds it aligned with From
  // (RFC 7489 section 3.1.1); mail from anyone else is not ours to sign.
  const std::string domain = FromDomain(ReadOriginalHeader(dataFile));
  if (domain.empty() || !setup.servedHosts || !IsServedHostIn(*setup.servedHosts, domain)) return "";
  DkimKey key{domain, setup.selector, ""};
  // Read anew for each message, so a replaced key file counts from the next signature on.
  if (!platform::ReadWholeFile(setup.keyFile, key.pem)) {
    log("not signed: cannot read the DKIM key file " + setup.keyFile);
    return "";
  }
  std::ifstream stored(dataFile, std::ios::binary);
  DkimSigning signing(key);
  // `stored` is tested first, so the reader never runs on a stream that failed to open.
  if (!stored || !ReadReceivedMessage(stored, [&signing](std::string_view bytes) { signing.Add(bytes); })) {
    log("not signed: cannot read the data file");
    return "";
  }
  std::string why;
  std::string field = signing.Finish(why);
  if (field.empty()) {
    log("not signed: " + why);
  } else {
    log("DKIM signature made for " + domain + " with selector " + setup.selector);
  }
  return field;
}
