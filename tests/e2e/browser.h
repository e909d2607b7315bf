// Headless Chromium for page tests, kept on this machine: its background
// traffic switched off and a dead loopback proxy for everything but the
// server under test.
#pragma once

#include <unistd.h>

#include <string>

#include "mail_fixture.h"

namespace e2e {

// The DOM of `url` once loaded, from a browser with the profile folder
// `profile` and any `flags` more.
inline std::string ChromiumDom(const std::string& profile, const std::string& url, const std::string& flags = "") {
  return Shell(std::string("timeout 120 chromium --headless --disable-gpu --disable-quic --no-first-run "
                           "--disable-background-networking --disable-component-update --disable-sync "
                           "--proxy-server=127.0.0.1:9 --proxy-bypass-list=127.0.0.1 ") +
               (::geteuid() == 0 ? "--no-sandbox " : "") + flags + " --user-data-dir=" + profile + " --dump-dom '" +
               url + "' 2>/dev/null");
}

}  // namespace e2e
