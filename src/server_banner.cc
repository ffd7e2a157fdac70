/*
 * Looks for the name "dropbear" anywhere in the banner, then reads the two numbers behind it and
 * compares them with one closed range. A banner without the name passes at once; one with the name
 * passes only if both numbers can be read and fall outside the range. The version view shrinks
 * from the front as it is read, so each check sees only what is left.
 */
#include "server_banner.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace kr250 {
namespace {

// Reads the decimal number at the front of `text`, and moves past it.
std::optional<int> take_number(std::string_view& text) {
  int value = 0;
  std::size_t digits = 0;
  // Six digits at most keep `value` below 1000000, so the caller's year * 100 + release still fits
  // an int; further digits stay in `text`.
  while (digits < text.size() && digits < 6 && std::isdigit(static_cast<unsigned char>(text[digits])) != 0) {
    value = value * 10 + (text[digits] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

bool keeps_idle_channels(std::string_view server_banner) {
  constexpr std::string_view dropbear = "dropbear";
  std::size_t at = 0;
  while (at < server_banner.size() && !starts_with_ignoring_case(server_banner.substr(at), dropbear)) ++at;
  // The search ran off the end without a match; an empty banner ends here too.
  if (at == server_banner.size()) return true;
  // "dropbear_2022.83"
  std::string_view version = server_banner.substr(at + dropbear.size());
  if (version.empty() || version.front() != '_') return false;
  version.remove_prefix(1);
  const auto year = take_number(version);
  if (!year || version.empty() || version.front() != '.') return false;
  version.remove_prefix(1);
  const auto release = take_number(version);
  if (!release) return false;
  // One number orders both parts: 2022.83 becomes 202283, inside 202282 to 202485, so false;
  // 2024.86 becomes 202486, so true.
  const int number = *year * 100 + *release;
  return number < 202282 || number > 202485;
}

}  // namespace kr250
