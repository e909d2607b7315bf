#include "core/settings.h"

#include "platform/ascii.h"

void WriteDefaultSettings() {
  platform::CreateSettingsKey(kSettingsKey);
  WriteSetting(kSettingsKey, "DaytimeEnabled", "TRUE");
  WriteSetting(kSettingsKey, "DayTimePort", "13");
  WriteSetting(kSettingsKey, "Pop3Port", "110");
  WriteSetting(kSettingsKey, "SmtpPort", "25");
}

bool IsFlagOn(const std::string& text, FlagCompare how) {
  return how == FlagCompare::Exact ? text == "TRUE" : platform::EqualsIgnoreCase(text, "TRUE");
}

int SettingNumber(const std::string& text) {
  std::int32_t value = 0;
  return platform::LeadingNumber(text, value) ? value : 0;
}

std::string ReadServerSetting(std::string_view name) { return ReadSetting(kSettingsKey, name); }

bool ServerFlag(std::string_view name, FlagCompare how) { return IsFlagOn(ReadServerSetting(name), how); }
