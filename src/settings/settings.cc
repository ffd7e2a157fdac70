#include "settings/settings.h"

#include <algorithm>
#include <array>

#include "settings/connect_target.h"
#include "settings/settings_file.h"

namespace kr250 {
namespace {

std::optional<std::chrono::seconds> parse_seconds(std::string_view text, long long max) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > max) return std::nullopt;
  return std::chrono::seconds(value);
}

// The settings that `values` give, each checked, or every problem found
// among them.
std::expected<DeviceSettings, SettingError> settings_of(const SettingValues& values,
                                                        std::optional<SettingError> problems = std::nullopt) {
  const auto value_of = [&](std::string_view key) -> std::optional<std::string_view> {
    const std::string* value = values.find(key);
    if (value == nullptr) return std::nullopt;
    return *value;
  };
  // A setting given twice is named once.
  const auto refused = [&](std::string_view key) {
    if (!problems) return false;
    if (problems->setting == key) return true;
    return std::any_of(problems->also.begin(), problems->also.end(), [&](const auto& p) { return p.setting == key; });
  };
  const auto problem = [&](std::string_view key, std::string text) {
    if (!refused(key)) add_problem(problems, std::string(key), std::move(text));
  };

  DeviceSettings settings;
  if (const auto address = value_of("device_address"); !address) {
    problem("device_address", "is not set");
  } else if (auto wrong = device_address_problem(*address)) {
    problem("device_address", *std::move(wrong));
  } else {
    settings.device_address = *address;
  }

  if (const auto password = value_of("password"); !password) {
    problem("password", "is not set");
  } else if (password->find('\0') != std::string::npos || password->find('\n') != std::string::npos) {
    problem("password", "holds a NUL byte or a line break");
  } else {
    settings.password = Secret(*password);
  }

  if (const auto digest_text = value_of("host_key_sha256"); !digest_text) {
    problem("host_key_sha256", "is not set");
  } else if (auto digest = parse_host_key_digest(*digest_text); !digest) {
    problem("host_key_sha256", std::move(digest.error()));
  } else {
    settings.host_key_sha256 = *digest;
  }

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
    if (!text) continue;
    if (const auto seconds = parse_seconds(*text, timeout.max)) {
      settings.*timeout.field = *seconds;
    } else {
      problem(timeout.key, "must be a whole number of seconds from 1 to " + std::to_string(timeout.max));
    }
  }

  struct Switch {
    std::string_view key;
    bool DeviceSettings::*field;
    std::string_view problem;
  };
  constexpr std::array<Switch, 3> switches = {{
      {"show_ssh_details", &DeviceSettings::show_ssh_details, "must be 1 (show) or 0 (do not show)"},
      {"check_only", &DeviceSettings::check_only, "must be 1 (check the device only) or 0 (update it)"},
      {"allow_unsigned_package", &DeviceSettings::allow_unsigned_package,
       "must be 1 (also take a package without a signature) or 0 (only a signed one)"},
  }};
  for (const auto& setting : switches) {
    const auto text = value_of(setting.key);
    if (!text) continue;
    if (*text != "0" && *text != "1") {
      problem(setting.key, std::string(setting.problem));
      continue;
    }
    settings.*setting.field = *text == "1";
  }
  if (problems) return std::unexpected(*std::move(problems));
  return settings;
}

}  // namespace

std::expected<DeviceSettings, SettingError> settings_from(SettingValues values, const EnvLookup& env) {
  // A made-up environment has nothing to remove.
  overlay_environment(values, env, [](const char*) {});
  return settings_of(values);
}

std::expected<DeviceSettings, SettingError> parse_settings(std::optional<std::string_view> file_text,
                                                           const EnvLookup& env) {
  SettingsFileValues file;
  if (file_text) file = parse_settings_file(*file_text);
  overlay_environment(file.values, env, [](const char*) {});
  return settings_of(file.values, std::move(file.problems));
}

std::expected<DeviceSettings, SettingError> load_settings() {
  auto read = read_settings_file();
  // A file that could not be read tells nothing of its values.
  if (!read) return std::unexpected(std::move(read.error()));
  SettingsFileValues file;
  bool holds_password = false;
  if (*read) {
    // Parsed once; the text is wiped when `read` is released.
    file = parse_settings_file((*read)->text.view());
    holds_password = file.values.find("password") != nullptr;
  }
  overlay_environment(file.values, process_variable, remove_from_environment);
  // A password that others can read is no longer a secret, so such a file is
  // refused even when the environment gives the password as well.
  if (*read) {
    if (auto refused = refusal_of_settings_file((*read)->access, holds_password)) {
      add_problems(file.problems, *std::move(refused));
    }
  }
  return settings_of(file.values, std::move(file.problems));
}

}  // namespace kr250
