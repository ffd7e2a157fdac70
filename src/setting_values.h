// SettingValues: the settings given as text, by the settings file's
// `key = value` lines and `#` comments, and by the environment over them.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "setting_error.h"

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

// The values of a settings file's text, or the problem of its first line
// that is not a known `key = value` (or a key given twice).
[[nodiscard]] std::expected<SettingValues, SettingError> parse_settings_file(std::string_view text);

}  // namespace kr250
