// The server's settings: the key path every reader uses, the first-start
// values, and how flag and number texts are read.
#pragma once

#include <string>
#include <string_view>

#include "platform/settings_store.h"

inline constexpr std::string_view kSettingsKey = "Software\\Larkpost";

using platform::ReadSetting;
using platform::WriteSetting;

// Creates the key and stores the four first-start values, in this order:
// DaytimeEnabled=TRUE, DayTimePort=13, Pop3Port=110, SmtpPort=25. True when
// all four were stored.
bool WriteDefaultSettings();

// Most readers compare a flag exactly; a few ignore letter case.
enum class FlagCompare { Exact, IgnoreCase };

bool IsFlagOn(const std::string& text, FlagCompare how);

// A number from the text's leading decimal digits (leading white space and a
// sign allowed); 0 when there are none.
int SettingNumber(const std::string& text);

// "RelayGiveUpHours": its leading number when that is 1 or more, else 120.
// The relay and the gateway's queue give up after the same age.
int GiveUpHours(const std::string& setting);

// Shorthands for values under kSettingsKey.
std::string ReadServerSetting(std::string_view name);
bool ServerFlag(std::string_view name, FlagCompare how);
