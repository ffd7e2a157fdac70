// The settings file "kr250-update.conf": reading it once, and who else may
// change or read it.
//
// The file decides where the password goes and which host key is trusted.
// As OpenSSH does with its own files, a file that someone other than its
// owner may change, or whose owner is another user, is refused whatever it
// holds; one that holds the password is refused as well when someone else
// may read it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/local_file.h"
#include "platform/secret.h"
#include "records/io_error.h"
#include "records/setting_error.h"
#include "settings/known_settings.h"

namespace kr250 {

// Who besides the owner may use the file, as the file system says it.
struct SettingsFileAccess {
  std::string foreign_owner;  // the owner, when neither the user running the program nor root
                              // (on Windows: SYSTEM or the administrators); else empty
  std::string writers;        // who else may change it ("group and others", "Everyone"); else empty
  std::string readers;        // who else may read it; else empty
  std::string described;      // how the file system says so ("mode 0664", "its access list")
  std::string fix_owner;      // what mends each
  std::string fix_writers;
  std::string fix_readers;
};

// The refusal of a file with this access, or nullopt for a file that may be
// used. `holds_password`: the file gives the password.
[[nodiscard]] std::optional<SettingError> refusal_of_settings_file(const SettingsFileAccess& access,
                                                                   bool holds_password);

// The access that POSIX mode bits and owner give: write by group or others,
// any access by group or others (as OpenSSH judges private key files).
[[nodiscard]] SettingsFileAccess access_from_mode(std::uint32_t mode, std::uint32_t owner,
                                                  std::uint32_t running_user);

// What lets another account replace a file in a directory with `mode` and
// `owner`, as OpenSSH's StrictModes judges the directories above the files
// it trusts: write access for group or others without the sticky bit ("group
// and others may change it (mode 0777)"), or an owner other than the user
// running the program and root ("it belongs to another user (uid 4321)").
// nullopt: nobody else may.
[[nodiscard]] std::optional<std::string> directory_problem(std::uint32_t mode, std::uint32_t owner,
                                                           std::uint32_t running_user);

// The refusal of the settings file by the directories it depends on: the one
// that holds its name and, when the name is a link, the one that holds the
// file it leads to (directory_problem); nullopt when both are safe. POSIX
// only; on Windows the file's own access list decides.
[[nodiscard]] std::expected<std::optional<SettingError>, IoError> refusal_of_settings_directories(
    std::string_view name);

// The access of an open file, from the file itself (fstat on POSIX, the
// security descriptor on Windows). Defined per platform.
[[nodiscard]] std::expected<SettingsFileAccess, IoError> access_of(const LocalFile& file);

struct SettingsFile {
  Secret text;  // may hold the password
  SettingsFileAccess access;  // of the very file that was read
};

// Opens the settings file in the working directory once, without blocking
// (a FIFO or a device is refused, never waited on), takes its access from the
// open file, checks the directories it depends on and reads it whole.
// nullopt: there is no such file.
[[nodiscard]] std::expected<std::optional<SettingsFile>, SettingError> read_settings_file();

}  // namespace kr250
