#include "run/program_identity.h"

#include <libssh2.h>

#include "platform/process.h"
#include "version.h"

namespace kr250 {

std::string version_line_for(bool lab_signing_key) {
  return std::string(program_name) + " " + std::string(program_version) + " (libssh2 " LIBSSH2_VERSION ")" +
         std::string(lab_signing_key ? lab_signing_key_notice : "");
}

std::string version_line() {
  return version_line_for(built_with_lab_signing_key()) + std::string(lacks_code_signature() ? unsigned_notice : "");
}

std::vector<std::string> version_lines_for(bool lab_signing_key, std::span<const SigningKey> keys) {
  std::vector<std::string> lines{version_line_for(lab_signing_key)};
  for (const std::string_view primary : primary_fingerprints(keys)) lines.push_back(std::string("signing key: ").append(primary));
  return lines;
}

std::vector<std::string> version_lines() {
  std::vector<std::string> lines = version_lines_for(built_with_lab_signing_key(), signing_keys());
  // An unsigned .exe says so on the first line.
  lines.front() = version_line();
  return lines;
}

}  // namespace kr250
