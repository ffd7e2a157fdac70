// SshError: the record of a failed libssh2 call, and the one place where
// libssh2's result codes and error texts become our records.
#pragma once

#include <libssh2.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "records/io_error.h"

namespace kr250 {

struct SshError {
  std::int32_t code = 0;  // a negative LIBSSH2_ERROR_ code, or unlisted_code
  std::string msg;
};

inline constexpr std::int32_t unlisted_code = INT32_MIN;

// Fixed text of a libssh2 code; "unknown error" outside -51..-2.
[[nodiscard]] std::string_view ssh_code_text(std::int32_t code);

// The record for a call that returned the negative code `rc`: libssh2's own
// message when the session's last error is that same code, else the fixed
// text for `rc`. An absent or non-UTF-8 message becomes
// "<failed to fetch the error message>".
[[nodiscard]] SshError make_ssh_error(LIBSSH2_SESSION* session, int rc);

// The session's last error, or nothing when libssh2 recorded none. Used after
// calls that return an object and gave none.
[[nodiscard]] std::optional<SshError> last_ssh_error(LIBSSH2_SESSION* session);

// Code INT32_MIN, "no other error listed".
[[nodiscard]] SshError unlisted_ssh_error();

// last_ssh_error, else unlisted_ssh_error.
[[nodiscard]] SshError missing_object_error(LIBSSH2_SESSION* session);

// Code -34 for a text argument that holds a NUL byte.
[[nodiscard]] SshError nul_byte_error();

// Success for rc >= 0, else make_ssh_error.
[[nodiscard]] std::expected<void, SshError> ssh_result(LIBSSH2_SESSION* session, int rc);

// Refuses a text for libssh2 that contains a NUL byte, where libssh2 would
// silently cut it.
[[nodiscard]] std::expected<void, SshError> check_text_for_libssh2(std::string_view text);

// A NUL-terminated copy of a text handed to libssh2; a text that contains a
// NUL byte is refused, because libssh2 would silently cut it there.
[[nodiscard]] std::expected<std::string, SshError> c_string_for_libssh2(std::string_view text);

[[nodiscard]] std::string render(const SshError& error);

// A channel's SshError as a stream error that keeps the message but not the
// code: -9 is timed-out, -37 would-block, any other code other.
[[nodiscard]] IoError io_error_from_ssh(const SshError& error);

}  // namespace kr250
