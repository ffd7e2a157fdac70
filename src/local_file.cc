#include "local_file.h"

#include <algorithm>
#include <cstdlib>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#define KR250_OPEN _open
#define KR250_READ _read
#define KR250_CLOSE _close
#define KR250_FSTAT _fstat64
using StatBuffer = struct _stat64;
constexpr int open_flags = _O_RDONLY | _O_BINARY | _O_NOINHERIT;
constexpr bool is_regular(unsigned mode) { return (mode & _S_IFMT) == _S_IFREG; }
#else
#include <sys/mman.h>
#include <unistd.h>


#define KR250_OPEN ::open
#define KR250_READ ::read
#define KR250_CLOSE ::close
#define KR250_FSTAT ::fstat
using StatBuffer = struct stat;
// Non-blocking: opening a FIFO for reading would wait for a writer. A
// regular file ignores the flag.
constexpr int open_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
constexpr bool is_regular(unsigned mode) { return S_ISREG(mode); }
#endif

namespace kr250 {
namespace {
constexpr std::size_t read_chunk = 8192;
}

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) KR250_CLOSE(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LocalFile::~LocalFile() {
  if (fd_ >= 0) KR250_CLOSE(fd_);
}

std::expected<LocalFile, IoError> open_read_only(std::string_view path) {
  const std::string name(path);
  const int fd = KR250_OPEN(name.c_str(), open_flags);
  if (fd < 0) return std::unexpected(last_os_error());
  LocalFile file(fd);
  StatBuffer info{};
  if (KR250_FSTAT(file.fd(), &info) != 0) return std::unexpected(last_os_error());
  if (!is_regular(static_cast<unsigned>(info.st_mode))) {
    return std::unexpected(fixed_io_error(ErrorKind::invalid_input, "not a regular file"));
  }
  return file;
}

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

// Large buffers are aligned to huge pages and, on Linux, marked for them:
// filling a package of hundreds of MiB then takes a few hundred page faults
// instead of tens of thousands (measured: 256 MiB read in 0.1-0.5 s instead
// of 1.3-1.8 s).
std::byte* allocate_bytes(std::size_t size) {
  if (size < 2 * huge_page) return static_cast<std::byte*>(std::malloc(size == 0 ? 1 : size));
#ifdef _WIN32
  return static_cast<std::byte*>(std::malloc(size));
#else
  const std::size_t rounded = (size + huge_page - 1) / huge_page * huge_page;
  void* p = std::aligned_alloc(huge_page, rounded);
#ifdef MADV_HUGEPAGE
  // Only whole huge pages of the data: a partly used last one would add up
  // to 2 MiB of memory that holds nothing.
  if (p != nullptr) madvise(p, size / huge_page * huge_page, MADV_HUGEPAGE);
#endif
  return static_cast<std::byte*>(p);
#endif
}

}  // namespace

// Has to match allocate_bytes(), whose memory is released by std::free and not by delete.
void ByteBuffer::Release::operator()(std::byte* p) const { std::free(p); }

std::optional<ByteBuffer> ByteBuffer::allocate(std::size_t size) {
  ByteBuffer buffer;
  buffer.data_.reset(allocate_bytes(size));
  if (!buffer.data_) return std::nullopt;
  buffer.size_ = size;
  return buffer;
}

bool ByteBuffer::grow_by(std::size_t more) {
  // Written as a subtraction because size_ + more could wrap around and pass as a small size.
  if (more > SIZE_MAX - size_) return false;
  auto larger = allocate(size_ + more);
  if (!larger) return false;
  std::copy(data_.get(), data_.get() + size_, larger->data());
  // The old block is replaced only after the copy, so a failed allocation leaves the buffer as it
  // was. Both blocks exist at once until then.
  data_ = std::move(larger->data_);
  size_ += more;
  return true;
}

namespace {

IoError does_not_fit(std::uint64_t size) {
  char gib[32];
  std::snprintf(gib, sizeof gib, "%.1f GiB", static_cast<double>(size) / (1024.0 * 1024 * 1024));
  return IoError{IoError::Wrapped{ErrorKind::out_of_memory,
                                  "the file of " + std::to_string(size) + " bytes (" + gib +
                                      ") does not fit into memory"}};
}

}  // namespace

std::expected<ByteBuffer, IoError> read_to_end(const LocalFile& file, std::uint64_t limit) {
  constexpr std::size_t max_read = std::size_t{1} << 30;
  // A read that fails with EINTR is retried; any other error ends the read.
  const auto read_some = [&](std::byte* into, std::size_t size) -> std::expected<std::size_t, IoError> {
    while (true) {
      const auto got = KR250_READ(file.fd(), into, static_cast<unsigned>(size < max_read ? size : max_read));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return std::unexpected(last_os_error());
    }
  };
  const auto too_large = [] {
    return std::unexpected(fixed_io_error(ErrorKind::invalid_data, "file is larger than its limit"));
  };
  StatBuffer info{};
  std::uint64_t expected_size = 0;
  if (KR250_FSTAT(file.fd(), &info) == 0 && info.st_size > 0) {
    expected_size = static_cast<std::uint64_t>(info.st_size);
  }
  if (expected_size > limit) return too_large();
  if (expected_size > SIZE_MAX) return std::unexpected(does_not_fit(expected_size));
  auto allocated = ByteBuffer::allocate(static_cast<std::size_t>(expected_size));
  if (!allocated) return std::unexpected(does_not_fit(expected_size));
  ByteBuffer buffer = *std::move(allocated);
  std::size_t used = 0;
  while (true) {
    if (used == buffer.size()) {
      // The file may be longer than it was when its length was taken.
      std::array<std::byte, read_chunk> more;
      auto got = read_some(more.data(), more.size());
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got == 0) return buffer;
      if (used + *got > limit) return too_large();
      if (!buffer.grow_by(*got)) return std::unexpected(does_not_fit(used + *got));
      std::copy(more.begin(), more.begin() + static_cast<std::ptrdiff_t>(*got), buffer.data() + used);
      used += *got;
      continue;
    }
    auto got = read_some(buffer.data() + used, buffer.size() - used);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) {
      buffer.shrink_to(used);
      return buffer;
    }
    used += *got;
  }
}

}  // namespace kr250
