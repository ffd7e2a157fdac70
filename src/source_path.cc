/*
 * Searches a copy with forward slashes, and returns the name in its original spelling when no src
 * directory is found.
 */
#include "source_path.h"

namespace kr250 {

std::string repository_relative(std::string_view file_name) {
  std::string name(file_name);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (name.starts_with("src/")) return name;
  const auto src = name.rfind("/src/");
  if (src == std::string::npos) return std::string(file_name);
  return name.substr(src + 1);
}

}  // namespace kr250
