// DeviceSettings: where the device is, how to log in and how long to wait,
// from the environment over the optional settings file (known_settings.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret.h"
#include "records/host_key.h"
#include "records/setting_error.h"
#include "settings/setting_values.h"

namespace kr250 {

struct DeviceSettings {
  std::string device_address;
  std::uint16_t ssh_port = 22;
  std::string account_name = "root";
  Secret password;  // handed to libssh2 only; never shown; wiped once the second login is done
  HostKeyDigest host_key_sha256{};
  std::chrono::seconds connect_timeout{10};    // each connect attempt
  std::chrono::seconds response_timeout{60};   // each blocking SSH step
  std::chrono::seconds install_timeout{3600};  // the unpack and the install command each
  bool show_ssh_details = false;  // one line per login on standard error: server and algorithms
  bool check_only = false;        // log in and open a channel, but send no file and run no command
  // Also unpack a package that carries no signature at all (one the device
  // decrypted); a bad signature or another key's is refused whatever it says.
  bool allow_unsigned_package = false;
};

// The settings from a settings file's values (none: no file) and the
// environment `env`, which wins; reads nothing else and removes nothing.
[[nodiscard]] std::expected<DeviceSettings, SettingError> settings_from(SettingValues values, const EnvLookup& env);

// The settings from a settings file's text (nullopt: no file) and the
// environment: parse_settings_file and settings_from.
[[nodiscard]] std::expected<DeviceSettings, SettingError> parse_settings(
    std::optional<std::string_view> file_text, const EnvLookup& env);

// The settings from "kr250-update.conf" in the working directory, if it
// exists, and the process environment, which loses each secret variable
// once it is read.
[[nodiscard]] std::expected<DeviceSettings, SettingError> load_settings();

}  // namespace kr250
