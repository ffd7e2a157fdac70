// kr250_device_commands: prints, as one JSON object, the command lines this
// build sends the device and the signing keys it carries, for the lab and
// the benches, which run the same commands on their own:
//
//   kr250_device_commands [--allow-unsigned] [--trust SIGNER:PRIMARY]...
//                         [--install-timeout SECONDS] [--response-timeout SECONDS]
//
// {"unpack": "...", "install": "...", "reboot": "...",
//  "unpack_around_hold": ["...", "..."], "guard_hold": 7380,
//  "guard_path": "/tmp/kr250-update.guard", "device_busy_exit_status": 75,
//  "signing_keys": [{"primary": "...", "signer": "...", "expires": 0}, ...]}
//
// The unpack command trusts the build's signing keys that have not expired,
// as the program's does, or the keys given with --trust (fingerprints of
// the signer and of its primary key: a primary key that signs gives its own
// twice). It holds the device's guard for guard_hold seconds, the hold of
// the time-outs given (by default the settings' defaults); whatever the
// time-outs, the program sends the text of unpack_around_hold with its hold
// between the two parts. Built with the tests only.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "channel/device_contract.h"
#include "settings/settings.h"
#include "settings/signing_key.h"

namespace {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

int usage() {
  std::fputs("usage: kr250_device_commands [--allow-unsigned] [--trust SIGNER:PRIMARY]... [--install-timeout "
             "SECONDS] [--response-timeout SECONDS]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kr250;
  bool allow_unsigned = false;
  std::vector<std::string> given;  // "SIGNER:PRIMARY", kept for the keys' views
  const DeviceSettings defaults;
  std::chrono::seconds install_timeout = defaults.install_timeout;
  std::chrono::seconds response_timeout = defaults.response_timeout;
  const auto seconds = [](const char* text) {
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return end != text && *end == '\0' && value > 0 ? std::chrono::seconds(value) : std::chrono::seconds(0);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--allow-unsigned") {
      allow_unsigned = true;
    } else if (argument == "--trust" && i + 1 < argc) {
      given.emplace_back(argv[++i]);
      if (given.back().find(':') == std::string::npos) return usage();
    } else if ((argument == "--install-timeout" || argument == "--response-timeout") && i + 1 < argc) {
      const auto value = seconds(argv[++i]);
      if (value.count() == 0) return usage();
      (argument == "--install-timeout" ? install_timeout : response_timeout) = value;
    } else {
      return usage();
    }
  }
  std::vector<SigningKey> trusted;
  for (const std::string& pair : given) {
    const std::string_view text = pair;
    const auto colon = text.find(':');
    trusted.push_back({text.substr(colon + 1), text.substr(0, colon), 0});
  }
  if (given.empty()) {
    auto unexpired = unexpired_signing_keys(
        signing_keys(), std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    if (!unexpired) {
      std::fprintf(stderr, "kr250_device_commands: %s\n", render(unexpired.error()).c_str());
      return 1;
    }
    trusted = *std::move(unexpired);
  }
  const auto hold = guard_hold(install_timeout, response_timeout);
  const std::string unpack = unpack_command_for(trusted, allow_unsigned, hold);
  // The texts for a hold of 0 and of 1 second differ only in that digit.
  const std::string unpack0 = unpack_command_for(trusted, allow_unsigned, std::chrono::seconds(0));
  const std::string unpack1 = unpack_command_for(trusted, allow_unsigned, std::chrono::seconds(1));
  std::size_t at = 0;
  while (at < unpack0.size() && unpack0[at] == unpack1[at]) ++at;
  std::string out = "{\"unpack\": " + json_string(unpack) + ", \"install\": " + json_string(install_command) +
                    ", \"reboot\": " + json_string(reboot_command) + ", \"unpack_around_hold\": [" +
                    json_string(std::string_view(unpack0).substr(0, at)) + ", " +
                    json_string(std::string_view(unpack0).substr(at + 1)) + "], \"guard_hold\": " +
                    std::to_string(hold.count()) + ", \"guard_path\": " + json_string(device_guard_path) +
                    ", \"device_busy_exit_status\": " + std::to_string(device_busy_exit_status) +
                    ", \"signing_keys\": [";
  bool first = true;
  for (const SigningKey& key : signing_keys()) {
    if (!first) out += ", ";
    first = false;
    out += "{\"primary\": " + json_string(key.primary) + ", \"signer\": " + json_string(key.signer) +
           ", \"expires\": " + std::to_string(key.expires) + "}";
  }
  out += "]}\n";
  std::fputs(out.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
