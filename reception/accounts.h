// Account, served-host and alias files of the server folder.
#pragma once

#include <string>

// True if a file or folder of that name exists (names ignore letter case).
bool FileExists(const std::string& path);

// Creates domain.ini with the default host name when it is missing; with
// `tell` set the administrator is told which address mail now reaches.
void EnsureDomainFile(bool tell);

// Creates an empty popusers.ini, readable by the server's user only.
void CreateEmptyUserFile();

inline constexpr const char* kDefaultHostName = "system.mail";
