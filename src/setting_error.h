// SettingError: a setting that is missing or malformed, or a settings file
// that may not be used.
#pragma once

#include <string>

namespace kr250 {

// Never carries the password.
struct SettingError {
  std::string setting;  // the setting's key, or the file's name
  std::string problem;
};

[[nodiscard]] std::string render(const SettingError& error);

// Names both ways to give the setting.
[[nodiscard]] std::string hint_for(const SettingError& error);

}  // namespace kr250
