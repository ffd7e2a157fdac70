// SettingError: a setting that is missing or malformed, or a settings file
// that may not be used; it never carries the password.
#pragma once

#include <string>

namespace kr250 {

struct SettingError {
  std::string setting;  // the setting's key, or the file's name
  std::string problem;
};

[[nodiscard]] std::string render(const SettingError& error);

// Names both ways to give the setting.
[[nodiscard]] std::string hint_for(const SettingError& error);

}  // namespace kr250
