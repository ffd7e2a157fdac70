#include <windows.h>

#include "terminal.h"

namespace kr250 {

// A console handle is the only kind GetConsoleMode accepts; a pipe, a file or
// a terminal emulator's pipe (mintty without winpty) is not one.
bool stderr_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int stderr_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace kr250
