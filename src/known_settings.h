// The settings this program knows: each one's key in the settings file and
// its environment variable.
#pragma once

#include <array>
#include <string_view>

namespace kr250 {

inline constexpr std::string_view settings_file_name = "kr250-update.conf";

struct KnownSetting {
  std::string_view key;
  const char* env;
  bool secret = false;  // the environment loses the variable once it is read
};

inline constexpr std::array<KnownSetting, 8> known_settings = {{
    {"device_address", "KR250_DEVICE_ADDRESS"},
    {"password", "KR250_PASSWORD", true},
    {"host_key_sha256", "KR250_HOST_KEY_SHA256"},
    {"connect_timeout_seconds", "KR250_CONNECT_TIMEOUT_SECONDS"},
    {"response_timeout_seconds", "KR250_RESPONSE_TIMEOUT_SECONDS"},
    {"install_timeout_seconds", "KR250_INSTALL_TIMEOUT_SECONDS"},
    {"show_ssh_details", "KR250_SHOW_SSH_DETAILS"},
    {"check_only", "KR250_CHECK_ONLY"},
}};

// The setting with the file key `key`, or nullptr for none.
[[nodiscard]] constexpr const KnownSetting* find_setting(std::string_view key) {
  for (const auto& known : known_settings) {
    if (known.key == key) return &known;
  }
  return nullptr;
}

}  // namespace kr250
