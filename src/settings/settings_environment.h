// The environment's side of the settings: each known setting's variable
// overrides the settings file.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "settings/setting_values.h"

namespace kr250 {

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
