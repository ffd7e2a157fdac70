/*
 * Supplies the POSIX half of the error lookup: a constant table of errno numbers, and thin
 * wrappers over strerror and errno. Numbers outside the table pass through unchanged.
 */
#include <cerrno>
#include <cstring>

#include "platform/os_error_platform.h"

namespace kr250::platform {
namespace {

// A row without a fourth value says nothing of the connection. Where EWOULDBLOCK equals EAGAIN,
// the last row repeats the one before it, which the first-match lookup never reaches.
constexpr OsErrorRow rows[] = {
    {ENOENT, ENOENT, ErrorKind::not_found},
    {EACCES, EACCES, ErrorKind::permission_denied},
    {EPERM, EPERM, ErrorKind::permission_denied},
    {ECONNREFUSED, ECONNREFUSED, ErrorKind::connection_refused},
    {ECONNRESET, ECONNRESET, ErrorKind::connection_reset, LossCause::reset},
    {ECONNABORTED, ECONNABORTED, ErrorKind::connection_aborted, LossCause::reset},
    {EPIPE, EPIPE, ErrorKind::uncategorized, LossCause::closed},
    {EHOSTUNREACH, EHOSTUNREACH, ErrorKind::host_unreachable, LossCause::silent},
    {ENETUNREACH, ENETUNREACH, ErrorKind::network_unreachable, LossCause::silent},
    {ENETDOWN, ENETDOWN, ErrorKind::uncategorized, LossCause::silent},
    {ETIMEDOUT, ETIMEDOUT, ErrorKind::timed_out, LossCause::silent},
    {EAGAIN, EAGAIN, ErrorKind::would_block},
    // A separate number on some systems; the same as EAGAIN on Linux.
    {EWOULDBLOCK, EAGAIN, ErrorKind::would_block},
};

}  // namespace

std::span<const OsErrorRow> os_error_rows() { return rows; }

// errno is a <cerrno> number already.
int unlisted_errno(std::int32_t code) { return code; }

std::string os_error_text(std::int32_t code) { return std::strerror(code); }

// A later failing call may overwrite errno, so this has to be read before anything else runs.
std::int32_t last_os_error_code() { return errno; }

}  // namespace kr250::platform
