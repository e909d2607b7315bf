/*
 * Converts setting texts to flags and numbers with plain fallbacks, so a reader gets off, 0 or 120
 * hours rather than an error.
 */
#include "core/settings.h"

#include <cstdint>

#include "platform/ascii.h"

bool WriteDefaultSettings() {
  // Each value is tried even when an earlier one failed, as before.
  bool ok = platform::CreateSettingsKey(kSettingsKey);
  // The write stands left of && because short-circuiting would otherwise skip it after a failure.
  ok = WriteSetting(kSettingsKey, "DaytimeEnabled", "TRUE") && ok;
  ok = WriteSetting(kSettingsKey, "DayTimePort", "13") && ok;
  ok = WriteSetting(kSettingsKey, "Pop3Port", "110") && ok;
  ok = WriteSetting(kSettingsKey, "SmtpPort", "25") && ok;
  return ok;
}

bool IsFlagOn(const std::string& text, FlagCompare how) {
  return how == FlagCompare::Exact ? text == "TRUE" : platform::EqualsIgnoreCase(text, "TRUE");
}

int SettingNumber(const std::string& text) {
  std::int32_t value = 0;
  // A stored 0 and a text without digits look the same to the caller.
  return platform::LeadingNumber(text, value) ? value : 0;
}

std::string ReadServerSetting(std::string_view name) { return ReadSetting(kSettingsKey, name); }

bool ServerFlag(std::string_view name, FlagCompare how) { return IsFlagOn(ReadServerSetting(name), how); }

int GiveUpHours(const std::string& setting) {
  constexpr int kDefaultGiveUpHours = 120;
  std::int32_t hours = 0;
  // Thus 0 and -5 both give 120, while 48h gives 48.
  if (!platform::LeadingNumber(setting, hours) || hours < 1) return kDefaultGiveUpHours;
  return hours;
}
