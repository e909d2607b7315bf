// Settings store: named text values grouped under key paths, kept in the
// human-editable file registry.ini in the server's current folder.
//
// Format: one section per key path ("[Software\Larkpost]"), one value per line
// "Name=text" (text = everything after the first '=', kept exactly), lines
// starting with ';' are comments. Section and value names compare ignoring
// ASCII case. The file is read again at each call, so hand edits apply at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Path of the settings file (relative to the current folder unless changed).
void SetSettingsFile(const std::string& path);
const std::string& SettingsFile();

// True when the section of the key path exists ("the key can be opened").
bool SettingsKeyExists(std::string_view keyPath);

// The value's text, or "" when the section or the value is missing.
std::string ReadSetting(std::string_view keyPath, std::string_view name);

// Stores the value when the section exists; never creates the section.
// Rewrites the file atomically, keeping every other line. A text holding CR,
// LF or NUL is refused: it would split the line into further settings.
// False when refused, when the section is missing or the file could not be
// read or rewritten; true when the value is stored (or already was).
bool WriteSetting(std::string_view keyPath, std::string_view name, std::string_view text);

// Creates the section if missing (the file too, mode 0600). True when the
// section exists afterwards.
bool CreateSettingsKey(std::string_view keyPath);

// The lines of the settings file that the reads above pass over, numbered
// from 1, with why: neither a section, a comment nor "Name=text"; a value
// before any section; a sealed secret that does not open under registry.key
// (it reads as ""). False when the file exists but cannot be read.
using SettingsLineProblems = std::vector<std::pair<int, std::string>>;
bool FindSettingsLineProblems(SettingsLineProblems& problems);

// Values under these names are stored sealed (see secret_box.h); a plain
// value already stored is still read as it stands.
bool IsSecretSettingName(std::string_view name);
// The same for a value of a given section: the names above in any section,
// and "Password" of the CMC provider's section "CmcStore".
bool IsSecretSetting(std::string_view keyPath, std::string_view name);

}  // namespace platform
