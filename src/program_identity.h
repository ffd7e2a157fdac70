// Who this program says it is: to the operator (--version) and to the
// device (the SSH identification string), so a device's log tells which
// build logged in.
#pragma once

#include <libssh2.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "signing_key.h"
#include "ssh_error.h"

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

// libssh2's own identification string followed by this program's name and
// version as its comment, without the closing CR LF:
// "SSH-2.0-libssh2_1.11.1 kr250-update/1.2.0".
[[nodiscard]] std::string client_identification();

// Has the session send client_identification() in its handshake.
[[nodiscard]] std::expected<void, SshError> announce_client(LIBSSH2_SESSION* session);

}  // namespace kr250
