// What the program tells an operator who asks for help (--help, -h, /?):
// what it does, where the settings go, and how it ends. Asking for it reads
// no setting and opens nothing.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kr250 {

// What the command line asks for. Any other argument is ignored.
enum class Request { update, version, usage };

// "--help", "-h" or "/?" anywhere asks for the usage, else "--version"
// anywhere for the version.
[[nodiscard]] Request requested(std::span<const char* const> arguments);

// The usage text, lines ending in a line feed.
[[nodiscard]] std::string usage_text();

}  // namespace kr250
