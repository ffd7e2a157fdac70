#include "console.h"

#include <algorithm>
#include <string>

#include "failure.h"
#include "io_error.h"
#include "progress_meter.h"
#include "terminal.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#else
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#endif

namespace kr250 {
namespace {

#ifdef _WIN32
int write_some(int fd, const char* data, std::size_t size) {
  return _write(fd, data, static_cast<unsigned>(size));
}
constexpr int bad_handle = ERROR_INVALID_HANDLE;
// errno is the C runtime's number; the Windows error of the failed WriteFile
// is in _doserrno. A stream the process was started without (EBADF and no
// Windows error) or whose handle is not valid is a bad handle. A write that
// stored nothing without a Windows error is a full disk to the runtime.
int write_error() {
  const int windows_error = static_cast<int>(_doserrno);
  if (errno == EBADF && (windows_error == 0 || windows_error == ERROR_INVALID_HANDLE)) return bad_handle;
  return windows_error != 0 ? windows_error : ERROR_DISK_FULL;
}
#else
long write_some(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
constexpr int bad_handle = EBADF;
int write_error() { return errno; }
#endif

// Writes all of `text`; 0 on success, else the error number.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto written = write_some(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return write_error();
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// The progress line's state: whether it is on, and how many columns of the
// current row it covers (0: nothing shown).
bool status_line_on = false;
std::size_t status_line_width = 0;
std::uint64_t status_lines = 0;

}  // namespace

void enable_status_line(bool on) {
  // Erased now, because show_status_line does nothing once the line is off and the old text would
  // stay.
  if (!on) clear_status_line();
  status_line_on = on;
}

void show_status_line(std::string_view text) {
  if (!status_line_on) return;
  std::string line(1, '\r');
  line += fit_to_width(std::string(text), stderr_columns());
  const std::size_t width = line.size() - 1;
  // Blanks over what a longer previous line left.
  if (width < status_line_width) line.append(status_line_width - width, ' ');
  status_line_width = std::max(width, status_line_width);
  (void)write_all(2, line);
}

void clear_status_line() noexcept {
  if (status_line_width == 0) return;
  try {
    std::string blank = "\r";
    blank.append(status_line_width, ' ');
    blank.push_back('\r');
    (void)write_all(2, blank);
  } catch (...) {
  }
  status_line_width = 0;
}

void init_console() {
#ifdef _WIN32
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
#else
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
#endif
}

void print_line(std::string_view text) {
  clear_status_line();
  std::string line(text);
  line.push_back('\n');
  ++status_lines;
  const int error = write_all(1, line);
  if (error == 0 || error == bad_handle) return;
  fail_short("failed printing to stdout", io_error_from_os(error));
}

std::uint64_t status_lines_printed() { return status_lines; }

void write_diagnostic(std::string_view text) noexcept {
  clear_status_line();
  (void)write_all(2, text);
}

}  // namespace kr250
