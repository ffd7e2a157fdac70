/*
 * Wraps the C runtime's descriptor calls, so that Windows files are opened, read, measured and
 * closed through plain int descriptors.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/local_file_platform.h"

namespace kr250::platform {

// Text mode would turn CR LF into LF and take a Ctrl-Z for the end.
int open_file(const char* path) { return _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT); }

long long read_file(int fd, void* into, unsigned size) { return _read(fd, into, size); }

void close_file(int fd) { _close(fd); }

bool file_status(int fd, FileStatus& status) {
  struct _stat64 info {};
  if (_fstat64(fd, &info) != 0) return false;
  status = {(info.st_mode & _S_IFMT) == _S_IFREG, static_cast<std::int64_t>(info.st_size)};
  return true;
}

std::byte* allocate_bytes(std::size_t size) { return static_cast<std::byte*>(std::malloc(size == 0 ? 1 : size)); }

}  // namespace kr250::platform
