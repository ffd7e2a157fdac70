// The Windows side of the settings file's access: its owner and DACL.
#pragma once

#include <windows.h>

#include "settings/settings_file.h"

namespace kr250 {

// Judges an owner and DACL as Win32-OpenSSH judges its key files: the owner
// is `running_user`, SYSTEM or the administrators; every other account or
// group (Everyone, Users, Authenticated Users, anyone else) that an allowing
// entry grants write or read access counts as a writer or reader. A missing
// DACL grants everything to everyone.
[[nodiscard]] SettingsFileAccess access_from_security_descriptor(PSECURITY_DESCRIPTOR descriptor,
                                                                 PSID running_user);

}  // namespace kr250
