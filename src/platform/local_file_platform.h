// The operating system's side of local_file.cc: one definition each in
// local_file_posix.cc and local_file_windows.cc.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kr250::platform {

// Opens `path` read-only, not inherited by child processes and without
// waiting (a FIFO is not waited on); -1 with the error as last_os_error().
[[nodiscard]] int open_file(const char* path);
// read(): the count read, or -1 with the error in errno.
[[nodiscard]] long long read_file(int fd, void* into, unsigned size);
void close_file(int fd);

struct FileStatus {
  bool regular = false;
  std::int64_t size = 0;
};
// fstat(); false with the error as last_os_error().
[[nodiscard]] bool file_status(int fd, FileStatus& status);

// Memory for `size` bytes (at least one), or nullptr; released by std::free.
[[nodiscard]] std::byte* allocate_bytes(std::size_t size);

}  // namespace kr250::platform
