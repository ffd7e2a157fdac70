// SettingValues: the settings given as text, by the settings file's
// `key = value` lines and `#` comments, and by the environment over them.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "records/setting_error.h"

namespace kr250 {

// Values keyed by setting, each wiped when it is released because one of
// them may be the password.
class SettingValues {
 public:
  SettingValues() = default;
  SettingValues(const SettingValues&) = delete;
  SettingValues& operator=(const SettingValues&) = delete;
  SettingValues(SettingValues&&) = default;
  SettingValues& operator=(SettingValues&& other) noexcept;
  ~SettingValues();

  // The value of `key`; nullptr when it is not given or empty.
  [[nodiscard]] const std::string* find(std::string_view key) const;
  // Sets `key` to `value`, wiping the value it had.
  void set(std::string_view key, std::string_view value);
  [[nodiscard]] bool contains(std::string_view key) const { return values_.contains(key); }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// A settings file's text read: the values of its known `key = value` lines,
// and the problem of every other line (and of a key given twice).
struct SettingsFileValues {
  SettingValues values;
  std::optional<SettingError> problems;
};

[[nodiscard]] SettingsFileValues parse_settings_file(std::string_view text);

// The known setting whose key or environment variable `name` most likely
// misspells ("device_adress", "DEVICE_ADDRESS"), or nullopt when none is close.
[[nodiscard]] std::optional<std::string_view> likely_setting(std::string_view name);

}  // namespace kr250
