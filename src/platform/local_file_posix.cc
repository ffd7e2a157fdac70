#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/local_file_platform.h"

namespace kr250::platform {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

}  // namespace

int open_file(const char* path) {
  // Non-blocking: opening a FIFO for reading would wait for a writer. A
  // regular file ignores the flag.
  return ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

long long read_file(int fd, void* into, unsigned size) { return ::read(fd, into, size); }

void close_file(int fd) { ::close(fd); }

bool file_status(int fd, FileStatus& status) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  status = {S_ISREG(info.st_mode), static_cast<std::int64_t>(info.st_size)};
  return true;
}

// Large buffers are aligned to huge pages and marked for them: filling a
// package of hundreds of MiB then takes a few hundred page faults instead of
// tens of thousands (measured: 256 MiB read in 0.1-0.5 s instead of
// 1.3-1.8 s).
std::byte* allocate_bytes(std::size_t size) {
  if (size < 2 * huge_page) return static_cast<std::byte*>(std::malloc(size == 0 ? 1 : size));
  const std::size_t rounded = (size + huge_page - 1) / huge_page * huge_page;
  void* p = std::aligned_alloc(huge_page, rounded);
#ifdef MADV_HUGEPAGE
  // Only whole huge pages of the data: a partly used last one would add up
  // to 2 MiB of memory that holds nothing.
  if (p != nullptr) madvise(p, size / huge_page * huge_page, MADV_HUGEPAGE);
#endif
  return static_cast<std::byte*>(p);
}

}  // namespace kr250::platform
