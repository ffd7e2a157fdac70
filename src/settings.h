// DeviceSettings: where the device is, how to log in, and how long to wait.
//
// Sources, strongest first: the environment (KR250_DEVICE_ADDRESS,
// KR250_PASSWORD, KR250_HOST_KEY_SHA256, KR250_CONNECT_TIMEOUT_SECONDS,
// KR250_RESPONSE_TIMEOUT_SECONDS, KR250_INSTALL_TIMEOUT_SECONDS,
// KR250_SHOW_SSH_DETAILS, KR250_CHECK_ONLY), then the
// optional file "kr250-update.conf" in the working directory, made of
// `key = value` lines and `#` comments. The port and account are fixed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host_key.h"
#include "secret.h"

namespace kr250 {

inline constexpr std::string_view settings_file_name = "kr250-update.conf";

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
};

// A setting that is missing or malformed, or a settings file that may not be
// used. Never carries the password.
struct SettingError {
  std::string setting;  // the setting's key, or the file's name
  std::string problem;
};

[[nodiscard]] std::string render(const SettingError& error);
// Names both ways to give the setting.
[[nodiscard]] std::string hint_for(const SettingError& error);

// Looks up an environment variable.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// A settings file's `key = value` lines, keyed by setting. Every value is
// wiped when it is released: one of them may be the password.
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

// The settings from a settings file's values (none: no file) and the
// environment, which wins. Pure: reads nothing else.
[[nodiscard]] std::expected<DeviceSettings, SettingError> settings_from(SettingValues values, const EnvLookup& env);

// The settings from a settings file's text (nullopt: no file) and the
// environment: parse_settings_file and settings_from.
[[nodiscard]] std::expected<DeviceSettings, SettingError> parse_settings(
    std::optional<std::string_view> file_text, const EnvLookup& env);

// Reads "kr250-update.conf" from the working directory if it exists, and the
// process environment. On POSIX a file that holds the password and is
// accessible by group or others is refused.
[[nodiscard]] std::expected<DeviceSettings, SettingError> load_settings();

}  // namespace kr250
