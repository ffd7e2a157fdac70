// The settings file parser with its environment merge: what is accepted
// holds usable values, an empty variable is the same as an absent one, and
// a refusal names a setting or a line of the file.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "settings/connect_target.h"
#include "settings/known_settings.h"
#include "settings/settings.h"

namespace {

// Each name draws its choice from the input in this order, so reordering or adding one changes
// what a stored input means.
constexpr std::array<const char*, 6> variables = {
    "KR250_DEVICE_ADDRESS",          "KR250_PASSWORD",
    "KR250_HOST_KEY_SHA256",         "KR250_CONNECT_TIMEOUT_SECONDS",
    "KR250_RESPONSE_TIMEOUT_SECONDS", "KR250_INSTALL_TIMEOUT_SECONDS"};

// The returned function keeps a reference to the map, so the map must outlive it. A name not in
// the map gives nullopt; a name set to nothing gives an empty string.
kr250::EnvLookup lookup(const std::map<std::string, std::string>& values) {
  return [&values](const char* name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Refusals count as equal when their rendered text is equal, accepted settings when the fields
// listed here match. A field left out here could differ between the two parses without an abort.
bool same(const std::expected<kr250::DeviceSettings, kr250::SettingError>& a,
          const std::expected<kr250::DeviceSettings, kr250::SettingError>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return kr250::render(a.error()) == kr250::render(b.error());
  return a->device_address == b->device_address && a->password == b->password &&
         a->host_key_sha256 == b->host_key_sha256 && a->connect_timeout == b->connect_timeout &&
         a->response_timeout == b->response_timeout && a->install_timeout == b->install_timeout;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  // Each variable is absent, empty or set; then the file, if there is one.
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> env_without_empty;
  for (const char* name : variables) {
    switch (provider.ConsumeIntegralInRange<int>(0, 2)) {
      case 0: break;
      case 1: env[name] = ""; break;
      default: {
        std::string value = provider.ConsumeRandomLengthString(80);
        env[name] = value;
        // A random string can come out empty even in this case, so its length decides: an empty
        // value in the second map would weaken the comparison of empty with absent.
        if (!value.empty()) env_without_empty[name] = value;
      }
    }
  }
  const bool has_file = provider.ConsumeBool();
  const std::string file = provider.ConsumeRemainingBytesAsString();
  // The view points into the file string, which must stay unchanged while both parses use it.
  // Without a file, the remaining bytes are consumed but not used.
  const std::optional<std::string_view> file_text =
      has_file ? std::optional<std::string_view>(file) : std::nullopt;

  const auto settings = kr250::parse_settings(file_text, lookup(env));
  if (!same(settings, kr250::parse_settings(file_text, lookup(env_without_empty)))) std::abort();
  if (!settings) {
    // Every problem names a known setting or a line of the file.
    std::vector<std::string> named = {settings.error().setting};
    for (const auto& problem : settings.error().also) named.push_back(problem.setting);
    for (const std::string& setting : named) {
      if (kr250::find_setting(setting) == nullptr && !setting.starts_with("kr250-update.conf line ")) std::abort();
    }
    const std::string shown = kr250::render(settings.error());
    if (shown.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  const std::string& address = settings->device_address;
  if (address.empty() || kr250::numeric_address_problem(address) || kr250::device_address_problem(address)) {
    std::abort();
  }
  for (const char c : address) {
    // Where char is signed, bytes from 0x80 up are negative and caught by the first test; where it
    // is unsigned, the second test catches them.
    if (c <= ' ' || c > '~') std::abort();
  }
  const std::string_view password = settings->password.view();
  if (password.empty() || password.find('\n') != std::string_view::npos ||
      password.find('\0') != std::string_view::npos) {
    std::abort();
  }
  for (const auto seconds : {settings->connect_timeout, settings->response_timeout, settings->install_timeout}) {
    // Each count must lie from 1 to 604800 (7 * 86400), both ends allowed.
    if (seconds.count() < 1 || seconds.count() > 7 * 86400) std::abort();
  }
  return 0;
}
