// The settings this program knows: each one's key in the settings file and
// its environment variable (KR250_ and the key in capitals).
#pragma once

#include <array>
#include <string_view>

namespace kr250 {

inline constexpr std::string_view settings_file_name = "kr250-update.conf";

struct KnownSetting {
  std::string_view key;
  const char* env;
  bool secret = false;  // the environment loses the variable once it is read
  std::string_view summary = {};  // what it is, in one line of the usage text
};

inline constexpr std::array<KnownSetting, 9> known_settings = {{
    {"device_address", "KR250_DEVICE_ADDRESS", false, "the device's address (IPv4, IPv6) or name; required"},
    {"password", "KR250_PASSWORD", true, "root's password on the device; required"},
    {"host_key_sha256", "KR250_HOST_KEY_SHA256", false, "the device's host key digest (SHA256:...); required"},
    {"connect_timeout_seconds", "KR250_CONNECT_TIMEOUT_SECONDS", false, "seconds for a look-up and for each connect (10)"},
    {"response_timeout_seconds", "KR250_RESPONSE_TIMEOUT_SECONDS", false, "seconds for each SSH step (60)"},
    {"install_timeout_seconds", "KR250_INSTALL_TIMEOUT_SECONDS", false, "seconds for the unpack and for the install (3600)"},
    {"show_ssh_details", "KR250_SHOW_SSH_DETAILS", false, "1: show each log-in's SSH server, algorithms (0)"},
    {"check_only", "KR250_CHECK_ONLY", false, "1: only check that an update could log in (0)"},
    {"allow_unsigned_package", "KR250_ALLOW_UNSIGNED_PACKAGE", false, "1: also take a package without a signature (0)"},
}};

// The setting with the file key `key`, or nullptr for none.
[[nodiscard]] constexpr const KnownSetting* find_setting(std::string_view key) {
  for (const auto& known : known_settings) {
    if (known.key == key) return &known;
  }
  return nullptr;
}

}  // namespace kr250
