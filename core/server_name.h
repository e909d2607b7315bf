// The name this server gives itself to clients (the EHLO reply, WebMail's
// redirect to its TLS port): the HeloName setting, else the machine's host
// name. Read at each use, like every setting.
#pragma once

#include <string>

// Never asks a resolver: it runs on the window thread.
std::string ServerName();
