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

// Looks up an environment variable.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Takes a variable out of the environment.
using EnvRemoval = std::function<void(const char* name)>;

// Sets each setting that `lookup` gives a non-empty variable for over
// `values`, wipes every copy it read, and hands each secret setting's
// variable it found to `remove`.
void overlay_environment(SettingValues& values, const EnvLookup& lookup, const EnvRemoval& remove);

// The process's variable `name`, copied without a temporary left behind.
[[nodiscard]] std::optional<std::string> process_variable(const char* name);

}  // namespace kr250
