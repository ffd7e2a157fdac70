#include "platform/console.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace kr250 {

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

int stderr_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

namespace platform {

int write_all(StandardStream stream, std::string_view text) noexcept {
  while (!text.empty()) {
    const auto written = ::write(static_cast<int>(stream), text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

int missing_stream_error() noexcept { return EBADF; }

void init_standard_streams() noexcept {
  std::signal(SIGPIPE, SIG_IGN);
  // A standard stream that was closed when the process started keeps its
  // number taken by /dev/null: otherwise the next socket or file would get
  // it, and status lines would be written into the device connection.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int placeholder = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (placeholder >= 0 && placeholder != fd) ::close(placeholder);
    }
  }
}

}  // namespace platform
}  // namespace kr250
