#include "platform/device_lock.h"

namespace kr250 {

std::string lock_name(std::string_view canonical, std::string_view network) {
  constexpr char hex[] = "0123456789abcdef";
  std::string name = "kr250-update.";
  if (!network.empty()) name.append(network).append(".");
  for (const char c : canonical) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-') {
      name.push_back(c);
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    name.push_back('_');
    name.push_back(hex[byte >> 4]);
    name.push_back(hex[byte & 0xf]);
  }
  // A file name has at most 255 bytes: a longer one is cut, and the whole
  // address's FNV-1a hash tells it apart.
  constexpr std::size_t longest = 200;
  if (name.size() > longest) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : canonical) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    name.resize(longest - 17);
    name.push_back('_');
    for (int shift = 60; shift >= 0; shift -= 4) name.push_back(hex[(hash >> shift) & 0xf]);
  }
  return name;
}

}  // namespace kr250
