/*
 * Holds the expected results for POSIX error numbers, which the shared test in os_error_test.cc
 * walks through. They are written out here rather than taken from the table under test, so a
 * changed row there fails until its case is changed too.
 */
#include <cerrno>

#include "platform/os_error_test.h"

namespace kr250 {
namespace {

// EINTR, EINVAL and EIO have no row in the table and so cover the fallback: EINTR must come out as
// uncategorized, as -EINTR and with no loss cause. EWOULDBLOCK must come out as EAGAIN.
constexpr OsErrorCase cases[] = {
    {"ENOENT", ENOENT, ErrorKind::not_found, ENOENT, std::nullopt},
    {"EACCES", EACCES, ErrorKind::permission_denied, EACCES, std::nullopt},
    {"EPERM", EPERM, ErrorKind::permission_denied, EPERM, std::nullopt},
    {"ECONNREFUSED", ECONNREFUSED, ErrorKind::connection_refused, ECONNREFUSED, std::nullopt},
    {"ECONNRESET", ECONNRESET, ErrorKind::connection_reset, ECONNRESET, LossCause::reset},
    {"ECONNABORTED", ECONNABORTED, ErrorKind::connection_aborted, ECONNABORTED, LossCause::reset},
    {"EPIPE", EPIPE, ErrorKind::uncategorized, EPIPE, LossCause::closed},
    {"EHOSTUNREACH", EHOSTUNREACH, ErrorKind::host_unreachable, EHOSTUNREACH, LossCause::silent},
    {"ENETUNREACH", ENETUNREACH, ErrorKind::network_unreachable, ENETUNREACH, LossCause::silent},
    {"ENETDOWN", ENETDOWN, ErrorKind::uncategorized, ENETDOWN, LossCause::silent},
    {"ETIMEDOUT", ETIMEDOUT, ErrorKind::timed_out, ETIMEDOUT, LossCause::silent},
    {"EAGAIN", EAGAIN, ErrorKind::would_block, EAGAIN, std::nullopt},
    {"EWOULDBLOCK", EWOULDBLOCK, ErrorKind::would_block, EAGAIN, std::nullopt},
    {"EINTR", EINTR, ErrorKind::uncategorized, EINTR, std::nullopt},
    {"EINVAL", EINVAL, ErrorKind::uncategorized, EINVAL, std::nullopt},
    {"EIO", EIO, ErrorKind::uncategorized, EIO, std::nullopt},
};

}  // namespace

std::span<const OsErrorCase> os_error_cases() { return cases; }

}  // namespace kr250
