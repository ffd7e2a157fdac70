#include "local_file.h"

#include <array>
#include <cerrno>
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
#else
#include <unistd.h>


#define KR250_OPEN ::open
#define KR250_READ ::read
#define KR250_CLOSE ::close
#define KR250_FSTAT ::fstat
using StatBuffer = struct stat;
constexpr int open_flags = O_RDONLY | O_CLOEXEC;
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
  return LocalFile(fd);
}

std::expected<std::vector<std::byte>, IoError> read_to_end(const LocalFile& file) {
  constexpr std::size_t max_read = std::size_t{1} << 30;
  // A read that fails with EINTR is retried; any other error ends the read.
  const auto read_some = [&](std::byte* into, std::size_t size) -> std::expected<std::size_t, IoError> {
    while (true) {
      const auto got = KR250_READ(file.fd(), into, static_cast<unsigned>(size < max_read ? size : max_read));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return std::unexpected(last_os_error());
    }
  };
  StatBuffer info{};
  std::size_t expected_size = 0;
  if (KR250_FSTAT(file.fd(), &info) == 0 && info.st_size > 0) {
    expected_size = static_cast<std::size_t>(info.st_size);
  }
  std::vector<std::byte> buffer(expected_size);
  std::size_t used = 0;
  while (used < buffer.size()) {
    auto got = read_some(buffer.data() + used, buffer.size() - used);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) {
      buffer.resize(used);
      return buffer;
    }
    used += *got;
  }
  // The file may be longer than it was when its length was taken.
  std::array<std::byte, read_chunk> more{};
  while (true) {
    auto got = read_some(more.data(), more.size());
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return buffer;
    buffer.insert(buffer.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(*got));
  }
}

}  // namespace kr250
