/*
 * Builds the checked DeviceSettings from text values. Each entry point lays the environment over
 * the values it starts with and passes the result to settings_of, which checks one setting after
 * another and returns the first problem. load_settings works on the real file and process
 * environment and also judges who may access the file; the other two take the caller's values or
 * text and a lookup function.
 */
#include "settings.h"

#include <array>

#include "connect_target.h"
#include "settings_file.h"

namespace kr250 {
namespace {

std::expected<std::chrono::seconds, SettingError> parse_seconds(std::string_view key,
                                                                 std::string_view text,
                                                                 long long max) {
  long long value = 0;
  const std::string problem =
      "must be a whole number of seconds from 1 to " + std::to_string(max);
  // Nine digits at most cannot overflow `value`, so the range can wait until the whole text is
  // read. Leading zeros count towards the nine.
  if (text.empty() || text.size() > 9) return std::unexpected(SettingError{std::string(key), problem});
  for (const char c : text) {
    // Digits only: a sign, a blank or a fraction such as "1.5" is refused.
    if (c < '0' || c > '9') return std::unexpected(SettingError{std::string(key), problem});
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > max) return std::unexpected(SettingError{std::string(key), problem});
  return std::chrono::seconds(value);
}

bool is_printable_ascii(std::string_view text) {
  for (const char c : text) {
    // Blanks are refused along with control characters. Bytes above 127 fail whether char is
    // signed (negative, so below the blank) or unsigned (above '~').
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

// The settings that `values` give, each checked.
std::expected<DeviceSettings, SettingError> settings_of(const SettingValues& values) {
  // The view points into `values`, so looking up the password makes no further copy of it. An
  // empty value comes back as not set, which is why the checks below need no case for empty text.
  const auto value_of = [&](std::string_view key) -> std::optional<std::string_view> {
    const std::string* value = values.find(key);
    if (value == nullptr) return std::nullopt;
    return *value;
  };

  DeviceSettings settings;
  const auto address = value_of("device_address");
  if (!address) return std::unexpected(SettingError{"device_address", "is not set"});
  if (!is_printable_ascii(*address)) {
    return std::unexpected(SettingError{"device_address", "must be an IPv4 address or a host name, without blanks"});
  }
  if (auto problem = numeric_address_problem(*address)) {
    return std::unexpected(SettingError{"device_address", *std::move(problem)});
  }
  settings.device_address = *address;

  const auto password = value_of("password");
  if (!password) return std::unexpected(SettingError{"password", "is not set"});
  // A line break cannot come from the settings file, which is split at line breaks, but a NUL byte
  // in it would get this far.
  if (password->find('\0') != std::string::npos || password->find('\n') != std::string::npos) {
    return std::unexpected(SettingError{"password", "holds a NUL byte or a line break"});
  }
  settings.password = Secret(*password);

  const auto digest_text = value_of("host_key_sha256");
  if (!digest_text) return std::unexpected(SettingError{"host_key_sha256", "is not set"});
  auto digest = parse_host_key_digest(*digest_text);
  if (!digest) return std::unexpected(SettingError{"host_key_sha256", std::move(digest.error())});
  settings.host_key_sha256 = *digest;

  // The member pointer says which field a row fills, so one loop serves all timeouts; a new one
  // needs only a row with its key, field and upper limit.
  struct Timeout {
    std::string_view key;
    std::chrono::seconds DeviceSettings::*field;
    long long max;
  };
  constexpr std::array<Timeout, 3> timeouts = {{
      {"connect_timeout_seconds", &DeviceSettings::connect_timeout, 3600},
      {"response_timeout_seconds", &DeviceSettings::response_timeout, 86400},
      {"install_timeout_seconds", &DeviceSettings::install_timeout, 7 * 86400},
  }};
  for (const auto& timeout : timeouts) {
    const auto text = value_of(timeout.key);
    // A timeout that is not given leaves the field as DeviceSettings initialised it.
    if (!text) continue;
    auto seconds = parse_seconds(timeout.key, *text, timeout.max);
    if (!seconds) return std::unexpected(std::move(seconds.error()));
    settings.*timeout.field = *seconds;
  }

  struct Switch {
    std::string_view key;
    bool DeviceSettings::*field;
    std::string_view problem;
  };
  constexpr std::array<Switch, 2> switches = {{
      {"show_ssh_details", &DeviceSettings::show_ssh_details, "must be 1 (show) or 0 (do not show)"},
      {"check_only", &DeviceSettings::check_only, "must be 1 (check the device only) or 0 (update it)"},
  }};
  for (const auto& setting : switches) {
    const auto text = value_of(setting.key);
    if (!text) continue;
    // Just these two texts are taken: "true", "yes" or "01" is an error rather than a silent off.
    if (*text != "0" && *text != "1") {
      return std::unexpected(SettingError{std::string(setting.key), std::string(setting.problem)});
    }
    settings.*setting.field = *text == "1";
  }
  return settings;
}

}  // namespace

std::expected<DeviceSettings, SettingError> settings_from(SettingValues values, const EnvLookup& env) {
  // A made-up environment has nothing to remove.
  overlay_environment(values, env, [](const char*) {});
  return settings_of(values);
}

// Without `file_text` the settings come from the environment alone. A malformed file ends the call
// before the environment is looked at, even if that would have given every setting.
std::expected<DeviceSettings, SettingError> parse_settings(std::optional<std::string_view> file_text,
                                                           const EnvLookup& env) {
  SettingValues values;
  if (file_text) {
    auto parsed = parse_settings_file(*file_text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    values = *std::move(parsed);
  }
  return settings_from(std::move(values), env);
}

std::expected<DeviceSettings, SettingError> load_settings() {
  auto file = read_settings_file();
  if (!file) return std::unexpected(std::move(file.error()));
  SettingValues values;
  bool holds_password = false;
  if (*file) {
    // Parsed once; the text is wiped when `file` is released.
    auto parsed = parse_settings_file((*file)->text.view());
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    values = *std::move(parsed);
    // Asked before the environment is laid over the values, since afterwards a password found here
    // might not be the file's. find() ignores an empty value, so a file with a bare `password =`
    // does not count as holding one.
    holds_password = values.find("password") != nullptr;
  }
  // Here the variables are the process's own, so the function that takes one out of the
  // environment is passed along.
  overlay_environment(values, process_variable, remove_from_environment);
  auto settings = settings_of(values);
  // A problem with a setting is reported ahead of one with the file's access, and without a file
  // there is no access to judge.
  if (!settings || !*file) return settings;
  // A password that others can read is no longer a secret, so such a file is
  // refused even when the environment gives the password as well.
  if (auto refused = refusal_of_settings_file((*file)->access, holds_password)) {
    return std::unexpected(*std::move(refused));
  }
  return settings;
}

}  // namespace kr250
