/*
 * Holds the expected results for Windows error numbers, read by the shared test in
 * os_error_test.cc. winsock2.h comes before windows.h, which could otherwise pull in the older
 * winsock.h, whose declarations clash with it.
 */
#include <winsock2.h>
#include <windows.h>

#include <cerrno>

#include "platform/os_error_test.h"

namespace kr250 {
namespace {

// ERROR_INVALID_PARAMETER has no row in the table and covers the fallback, where an unlisted
// number becomes EIO instead of keeping its value. WSAENETRESET differs from WSAECONNRESET in its
// kind only: both become ECONNRESET, and so both must give the loss cause reset. A new row in the
// table is tested only once a case for it is added here.
constexpr OsErrorCase cases[] = {
    {"ERROR_FILE_NOT_FOUND", ERROR_FILE_NOT_FOUND, ErrorKind::not_found, ENOENT, std::nullopt},
    {"ERROR_PATH_NOT_FOUND", ERROR_PATH_NOT_FOUND, ErrorKind::not_found, ENOENT, std::nullopt},
    {"ERROR_ACCESS_DENIED", ERROR_ACCESS_DENIED, ErrorKind::permission_denied, EACCES, std::nullopt},
    {"WSAEACCES", WSAEACCES, ErrorKind::permission_denied, EACCES, std::nullopt},
    {"WSAECONNREFUSED", WSAECONNREFUSED, ErrorKind::connection_refused, ECONNREFUSED, std::nullopt},
    {"WSAECONNRESET", WSAECONNRESET, ErrorKind::connection_reset, ECONNRESET, LossCause::reset},
    {"WSAENETRESET", WSAENETRESET, ErrorKind::uncategorized, ECONNRESET, LossCause::reset},
    {"WSAECONNABORTED", WSAECONNABORTED, ErrorKind::connection_aborted, ECONNABORTED, LossCause::reset},
    {"WSAESHUTDOWN", WSAESHUTDOWN, ErrorKind::uncategorized, EPIPE, LossCause::closed},
    {"WSAEHOSTUNREACH", WSAEHOSTUNREACH, ErrorKind::host_unreachable, EHOSTUNREACH, LossCause::silent},
    {"WSAENETUNREACH", WSAENETUNREACH, ErrorKind::network_unreachable, ENETUNREACH, LossCause::silent},
    {"WSAENETDOWN", WSAENETDOWN, ErrorKind::uncategorized, ENETDOWN, LossCause::silent},
    {"WSAETIMEDOUT", WSAETIMEDOUT, ErrorKind::timed_out, ETIMEDOUT, LossCause::silent},
    {"WSAEWOULDBLOCK", WSAEWOULDBLOCK, ErrorKind::would_block, EAGAIN, std::nullopt},
    {"WSAENOTSOCK", WSAENOTSOCK, ErrorKind::uncategorized, EBADF, std::nullopt},
    {"WSAEINTR", WSAEINTR, ErrorKind::uncategorized, EINTR, std::nullopt},
    {"ERROR_INVALID_PARAMETER", ERROR_INVALID_PARAMETER, ErrorKind::uncategorized, EIO, std::nullopt},
};

}  // namespace

std::span<const OsErrorCase> os_error_cases() { return cases; }

}  // namespace kr250
