/*
 * Maps errno values to ErrorKind and text for the POSIX side of the IoError boundary, where
 * io_error_from_os() combines them into one record.
 */
#include <cerrno>
#include <cstring>

#include "os_error_platform.h"

namespace kr250::platform {

ErrorKind classify_os_error(std::int32_t code) {
  switch (code) {
    case ENOENT: return ErrorKind::not_found;
    case EACCES:
    case EPERM: return ErrorKind::permission_denied;
    case ECONNREFUSED: return ErrorKind::connection_refused;
    case ECONNRESET: return ErrorKind::connection_reset;
    case ECONNABORTED: return ErrorKind::connection_aborted;
    case EHOSTUNREACH: return ErrorKind::host_unreachable;
    case ENETUNREACH: return ErrorKind::network_unreachable;
    case ETIMEDOUT: return ErrorKind::timed_out;
    case EAGAIN: return ErrorKind::would_block;
    // An unlisted code loses only its kind: io_error_from_os() stores the number and text beside
    // it.
    default: return ErrorKind::uncategorized;
  }
}

std::string os_error_text(std::int32_t code) { return std::strerror(code); }

// Later library calls can overwrite errno, so read it straight after the call that failed.
std::int32_t last_os_error_code() { return errno; }

}  // namespace kr250::platform
