#include "platform/console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <string>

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

namespace platform {
namespace {

// errno is the C runtime's number; the Windows error of the failed WriteFile
// is in _doserrno. A stream the process was started without (EBADF and no
// Windows error) or whose handle is not valid is a missing stream. A write
// that stored nothing without a Windows error is a full disk to the runtime.
int write_error() {
  const int windows_error = static_cast<int>(_doserrno);
  if (errno == EBADF && (windows_error == 0 || windows_error == ERROR_INVALID_HANDLE)) {
    return ERROR_INVALID_HANDLE;
  }
  return windows_error != 0 ? windows_error : ERROR_DISK_FULL;
}

// A console shows what it is given in its own code page, so UTF-8 bytes
// would show garbled: it is written UTF-16 text instead. Bytes that are not
// UTF-8 become U+FFFD.
int write_console(HANDLE console, std::string_view text) {
  if (text.empty()) return 0;
  const int length = static_cast<int>(text.size());
  const int wide_length = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (wide_length <= 0) return static_cast<int>(GetLastError());
  std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), wide_length);
  std::wstring_view rest(wide);
  while (!rest.empty()) {
    DWORD written = 0;
    if (!WriteConsoleW(console, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr)) {
      return static_cast<int>(GetLastError());
    }
    rest.remove_prefix(written);
  }
  return 0;
}

}  // namespace

// Pipes and files receive the UTF-8 bytes as they are.
int write_all(StandardStream stream, std::string_view text) noexcept {
  const int fd = static_cast<int>(stream);
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
    try {
      return write_console(handle, text);
    } catch (...) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  while (!text.empty()) {
    const int written = _write(fd, text.data(), static_cast<unsigned>(text.size()));
    if (written < 0) {
      if (errno == EINTR) continue;
      return write_error();
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

int missing_stream_error() noexcept { return ERROR_INVALID_HANDLE; }

// Standard output is binary: no carriage return is added to a line feed.
void init_standard_streams() noexcept {
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
}

}  // namespace platform
}  // namespace kr250
