/*
 * Queries standard error's descriptor on each call, so a resized window reports its new width.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include "terminal.h"

namespace kr250 {

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

int stderr_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace kr250
