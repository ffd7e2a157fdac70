#include "settings/settings_environment.h"

#include <cstdlib>

#include "platform/secret.h"
#include "settings/known_settings.h"

namespace kr250 {

void overlay_environment(SettingValues& values, const EnvLookup& lookup, const EnvRemoval& remove) {
  for (const auto& known : known_settings) {
    auto value = lookup(known.env);
    if (!value) continue;
    // An empty variable counts as not set, so the file's value stands.
    if (!value->empty()) values.set(known.key, *value);
    wipe(*value);
    if (known.secret) remove(known.env);
  }
}

std::optional<std::string> process_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Made in place and returned as it is, so no temporary copy is left behind.
  std::optional<std::string> copy(std::in_place, value);
  return copy;
}

}  // namespace kr250
