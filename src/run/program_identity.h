// Who this program says it is to the operator (--version); what it says to
// the device is client_identification (ssh/login.h).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/signing_key.h"

namespace kr250 {

// "kr250-update 1.2.0 (libssh2 1.11.1)", and after it
// lab_signing_key_notice when built with the lab's test signer key, and
// unsigned_notice for an .exe without an Authenticode signature.
[[nodiscard]] std::string version_line();

inline constexpr std::string_view lab_signing_key_notice = " (lab signing key: not for devices in the field)";
inline constexpr std::string_view unsigned_notice = " (unsigned: no Authenticode signature)";

// version_line() of a build with or without the lab's test signer key.
[[nodiscard]] std::string version_line_for(bool lab_signing_key);

// What --version prints: version_line(), then "signing key: FPR" for each
// primary key of the key file that may sign packages.
[[nodiscard]] std::vector<std::string> version_lines();
[[nodiscard]] std::vector<std::string> version_lines_for(bool lab_signing_key, std::span<const SigningKey> keys);

}  // namespace kr250
