#include "settings.h"

#include <array>
#include <cstdlib>
#include <map>

#include "connect_target.h"
#include "host_key.h"
#include "render.h"
#include "secret.h"
#include "settings_file.h"

namespace kr250 {
namespace {

struct KnownSetting {
  std::string_view key;
  const char* env;
};

constexpr std::array<KnownSetting, 8> known_settings = {{
    {"device_address", "KR250_DEVICE_ADDRESS"},
    {"password", "KR250_PASSWORD"},
    {"host_key_sha256", "KR250_HOST_KEY_SHA256"},
    {"connect_timeout_seconds", "KR250_CONNECT_TIMEOUT_SECONDS"},
    {"response_timeout_seconds", "KR250_RESPONSE_TIMEOUT_SECONDS"},
    {"install_timeout_seconds", "KR250_INSTALL_TIMEOUT_SECONDS"},
    {"show_ssh_details", "KR250_SHOW_SSH_DETAILS"},
    {"check_only", "KR250_CHECK_ONLY"},
}};

const KnownSetting* find_setting(std::string_view key) {
  for (const auto& known : known_settings) {
    if (known.key == key) return &known;
  }
  return nullptr;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::expected<std::chrono::seconds, SettingError> parse_seconds(std::string_view key,
                                                                 std::string_view text,
                                                                 long long max) {
  long long value = 0;
  const std::string problem =
      "must be a whole number of seconds from 1 to " + std::to_string(max);
  if (text.empty() || text.size() > 9) return std::unexpected(SettingError{std::string(key), problem});
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(SettingError{std::string(key), problem});
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > max) return std::unexpected(SettingError{std::string(key), problem});
  return std::chrono::seconds(value);
}

bool is_printable_ascii(std::string_view text) {
  for (const char c : text) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace

std::string render(const SettingError& error) {
  return RecordWriter("SettingError")
      .text_field("setting", error.setting)
      .text_field("problem", error.problem)
      .finish();
}

std::string hint_for(const SettingError& error) {
  if (error.setting == settings_file_name) {
    return "the settings file decides which device gets the password and which host key is "
           "trusted: only its owner may change it, and only its owner may read it when it holds "
           "the password";
  }
  if (const KnownSetting* known = find_setting(error.setting)) {
    std::string hint = "give " + std::string(known->key) + " either as the environment variable " +
                       known->env + " or as a line `" + std::string(known->key) + " = ...` in " +
                       std::string(settings_file_name) + " in the working directory";
    if (known->key == "host_key_sha256") {
      // The program takes an ECDSA key when the device has one.
      hint += "; read the digest of the device's ECDSA host key (else its Ed25519 key) " +
              how_to_read_host_key_digest("ecdsa-sha2-nistp256");
    }
    return hint;
  }
  return "fix " + std::string(settings_file_name) +
         ": each line is `key = value` or a # comment, with the keys device_address, password, "
         "host_key_sha256, connect_timeout_seconds, response_timeout_seconds, "
         "install_timeout_seconds, show_ssh_details and check_only; the environment variables "
         "KR250_... override it";
}

SettingValues& SettingValues::operator=(SettingValues&& other) noexcept {
  if (this != &other) {
    for (auto& entry : values_) wipe(entry.second);
    values_ = std::move(other.values_);
  }
  return *this;
}

SettingValues::~SettingValues() {
  for (auto& entry : values_) wipe(entry.second);
}

const std::string* SettingValues::find(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return nullptr;
  return &it->second;
}

void SettingValues::set(std::string_view key, std::string_view value) {
  const auto it = values_.find(key);
  if (it == values_.end()) {
    // Made in place: no temporary copy of the value is left behind.
    values_.try_emplace(std::string(key), value);
    return;
  }
  wipe(it->second);
  it->second.assign(value);
}

std::expected<SettingValues, SettingError> parse_settings_file(std::string_view text) {
  // Windows editors may start a UTF-8 file with a byte order mark.
  constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
  if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
  SettingValues values;
  int line_number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++line_number;
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    const std::string where = std::string(settings_file_name) + " line " + std::to_string(line_number);
    const auto equals = line.find('=');
    // The line's text is not shown: it may hold the password.
    if (equals == std::string_view::npos) {
      return std::unexpected(SettingError{where, "is not of the form `key = value`"});
    }
    const std::string_view key = trim(line.substr(0, equals));
    if (find_setting(key) == nullptr) {
      return std::unexpected(SettingError{where, "names no known setting"});
    }
    if (values.contains(key)) {
      return std::unexpected(SettingError{std::string(key), "is given twice in " +
                                                                std::string(settings_file_name)});
    }
    values.set(key, trim(line.substr(equals + 1)));
  }
  return values;
}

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

std::expected<DeviceSettings, SettingError> settings_from(SettingValues values, const EnvLookup& env) {
  // An empty variable counts as not set: the file's value stands.
  for (const auto& known : known_settings) {
    auto value = env(known.env);
    if (value && !value->empty()) values.set(known.key, *value);
    if (value) wipe(*value);
  }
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
  if (password->find('\0') != std::string::npos || password->find('\n') != std::string::npos) {
    return std::unexpected(SettingError{"password", "holds a NUL byte or a line break"});
  }
  settings.password = Secret(*password);

  const auto digest_text = value_of("host_key_sha256");
  if (!digest_text) return std::unexpected(SettingError{"host_key_sha256", "is not set"});
  auto digest = parse_host_key_digest(*digest_text);
  if (!digest) return std::unexpected(SettingError{"host_key_sha256", std::move(digest.error())});
  settings.host_key_sha256 = *digest;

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
    if (*text != "0" && *text != "1") {
      return std::unexpected(SettingError{std::string(setting.key), std::string(setting.problem)});
    }
    settings.*setting.field = *text == "1";
  }
  return settings;
}

std::expected<DeviceSettings, SettingError> load_settings() {
  auto file = read_settings_file();
  if (!file) return std::unexpected(std::move(file.error()));
  const EnvLookup env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Made in place and returned as it is: no temporary copy is left behind.
    std::optional<std::string> copy(std::in_place, value);
    // The password leaves the environment as soon as it is copied.
    if (std::string_view(name) == "KR250_PASSWORD") remove_from_environment(name);
    return copy;
  };
  if (!*file) return settings_from(SettingValues(), env);
  // Parsed once; the text is wiped when `file` is released.
  auto values = parse_settings_file((*file)->text.view());
  if (!values) return std::unexpected(std::move(values.error()));
  const bool holds_password = values->find("password") != nullptr;
  auto settings = settings_from(*std::move(values), env);
  if (!settings) return settings;
  // A password that others can read is no longer a secret, so such a file
  // is refused rather than used, even when the environment gives the
  // password as well.
  if (auto refused = refusal_of_settings_file((*file)->access, holds_password)) {
    return std::unexpected(*std::move(refused));
  }
  return settings;
}

}  // namespace kr250
