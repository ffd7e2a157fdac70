#include "run/usage.h"

#include <algorithm>

#include "settings/known_settings.h"

namespace kr250 {
namespace {

bool any_of(std::span<const char* const> arguments, std::initializer_list<std::string_view> words) {
  return std::any_of(arguments.begin(), arguments.end(), [&](const char* argument) {
    return std::find(words.begin(), words.end(), std::string_view(argument)) != words.end();
  });
}

std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  out.resize(std::max(width, text.size() + 1), ' ');
  return out;
}

}  // namespace

Request requested(std::span<const char* const> arguments) {
  if (any_of(arguments, {"--help", "-h", "/?"})) return Request::usage;
  if (any_of(arguments, {"--version"})) return Request::version;
  return Request::update;
}

std::string usage_text() {
  std::string text =
      "Usage: kr250-update              update the device (no arguments)\n"
      "       kr250-update --version    print the version and exit\n"
      "       kr250-update --help       print this text and exit (also -h, /?)\n"
      "\n"
      "Brings one KR250 device to the release in ./WebserverKR250.tar.gz.gpg over SSH\n"
      "(port 22, account root): uploads the package and the signing key file, has the\n"
      "device unpack and install it, and reboots the device.\n"
      "\n"
      "Settings: lines `key = value` in ./kr250-update.conf (chmod 600: it holds the\n"
      "password), or environment variables KR250_ and the key in capitals, which win\n"
      "(KR250_DEVICE_ADDRESS). A value is taken as it stands: no quotes, no port.\n";
  std::size_t key_width = 0;
  for (const auto& known : known_settings) key_width = std::max(key_width, known.key.size() + 1);
  for (const auto& known : known_settings) {
    text += "  " + padded(known.key, key_width) + std::string(known.summary) + "\n";
  }
  text +=
      "KR250_PROGRESS=0 turns the progress line on a terminal off.\n"
      "\n"
      "Exit status: 0 the device was updated (with check_only: the check passed);\n"
      "101 a step failed and nothing after it ran: standard error says which step,\n"
      "with a hint.\n"
      "\n"
      "More: README.md (on Debian /usr/share/doc/kr250-update/README.md) and\n"
      "man kr250-update.\n";
  return text;
}

}  // namespace kr250
