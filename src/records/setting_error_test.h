// A settings check that found four problems at once, as a run reports them:
// an unknown key, two missing settings and a settings file others may read.
#pragma once

#include <optional>

#include "records/setting_error.h"

namespace kr250 {

inline SettingError several_setting_problems() {
  std::optional<SettingError> found;
  add_problem(found, "kr250-update.conf line 2", "`pasword` is no known setting; did you mean `password`?");
  add_problem(found, "device_address", "is not set");
  add_problem(found, "host_key_sha256", "is not set");
  add_problem(found, "kr250-update.conf", "holds the password but is accessible by group (mode 0640)");
  return *found;
}

}  // namespace kr250
