#include "core/settings.h"

#include <cctype>
#include <climits>

void WriteDefaultSettings() {
  platform::CreateSettingsKey(kSettingsKey);
  WriteSetting(kSettingsKey, "DaytimeEnabled", "TRUE");
  WriteSetting(kSettingsKey, "DayTimePort", "13");
  WriteSetting(kSettingsKey, "Pop3Port", "110");
  WriteSetting(kSettingsKey, "SmtpPort", "25");
}

bool IsFlagOn(const std::string& text, FlagCompare how) {
  if (how == FlagCompare::Exact) return text == "TRUE";
  if (text.size() != 4) return false;
  static const char kTrue[] = "TRUE";
  for (std::size_t i = 0; i < 4; ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != kTrue[i]) return false;
  }
  return true;
}

int SettingNumber(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) value = INT_MAX;  // clamp instead of overflowing
  }
  return static_cast<int>(negative ? -value : value);
}

std::string ReadServerSetting(std::string_view name) { return ReadSetting(kSettingsKey, name); }

bool ServerFlag(std::string_view name, FlagCompare how) { return IsFlagOn(ReadServerSetting(name), how); }
