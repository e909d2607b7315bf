// The console's listings as the texts it sends: accounts, connections, one
// mailbox, the aliases and the relay queue. Reads files; changes nothing.
#pragma once

#include <string>
#include <vector>

#include "core/server_context.h"

std::string UserListText(const UserTable& users);
// Rows for POP3, SMTP, Telnet and WebMail connections, by table index.
std::string StatusText(ServerContext& server);
// The mailbox of the login name; ends with the prompt.
std::string MailListText(const std::string& loginName);
// forward.ctl; ends with the prompt.
std::string AliasListText();
std::string RelayQueueText(const std::vector<RelayQueueView>& queue);
// A text file of the server folder line by line, each line as read followed
// by one CR; false when it cannot be opened.
bool ReadConsoleFile(const std::string& path, std::string& text);
