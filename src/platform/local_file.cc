/*
 * Opens regular files for reading and loads them whole into memory under a size limit. The length
 * reported by the system only sizes the first allocation; the end of the file is decided by a read
 * that returns nothing, so a file that grows or shrinks meanwhile is still read to its end.
 * Allocation failure travels as an empty optional or false, which read_to_end turns into an error
 * naming the size.
 */
#include "platform/local_file.h"

#include <algorithm>
#include <cstdlib>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/local_file_platform.h"
#include "platform/os_error.h"

namespace kr250 {
namespace {
constexpr std::size_t read_chunk = 8192;
}

void FileRelease::release(Native fd) { platform::close_file(fd); }

std::expected<LocalFile, IoError> open_read_only(std::string_view path) {
  const std::string name(path);
  const int fd = platform::open_file(name.c_str());
  if (fd < 0) return std::unexpected(last_os_error());
  // Ownership passes to the handle before the checks, so the early returns below need no close of
  // their own.
  LocalFile file(fd);
  platform::FileStatus status;
  if (!platform::file_status(file.fd(), status)) return std::unexpected(last_os_error());
  if (!status.regular) {
    return std::unexpected(fixed_io_error(ErrorKind::invalid_input, "not a regular file"));
  }
  return file;
}

void ByteBuffer::Release::operator()(std::byte* p) const { std::free(p); }

std::optional<ByteBuffer> ByteBuffer::allocate(std::size_t size) {
  ByteBuffer buffer;
  buffer.data_.reset(platform::allocate_bytes(size));
  if (!buffer.data_) return std::nullopt;
  buffer.size_ = size;
  return buffer;
}

// The old block is replaced only after the copy, so a false return, on overflow or refused memory,
// leaves the buffer as it was.
bool ByteBuffer::grow_by(std::size_t more) {
  if (more > SIZE_MAX - size_) return false;
  auto larger = allocate(size_ + more);
  if (!larger) return false;
  std::copy(data_.get(), data_.get() + size_, larger->data());
  data_ = std::move(larger->data_);
  size_ += more;
  return true;
}

namespace {

// For example, 1610612736 bytes is shown as 1.5 GiB.
IoError does_not_fit(std::uint64_t size) {
  char gib[32];
  std::snprintf(gib, sizeof gib, "%.1f GiB", static_cast<double>(size) / (1024.0 * 1024 * 1024));
  return IoError{IoError::Wrapped{ErrorKind::out_of_memory,
                                  "the file of " + std::to_string(size) + " bytes (" + gib +
                                      ") does not fit into memory"}};
}

}  // namespace

std::expected<ByteBuffer, IoError> read_to_end(const LocalFile& file, std::uint64_t limit) {
  // One request is capped at 1 GiB so that the size fits the unsigned argument; the loop below
  // fetches the rest.
  constexpr std::size_t max_read = std::size_t{1} << 30;
  // A read that fails with EINTR is retried; any other error ends the read.
  const auto read_some = [&](std::byte* into, std::size_t size) -> std::expected<std::size_t, IoError> {
    while (true) {
      const auto got = platform::read_file(file.fd(), into, static_cast<unsigned>(size < max_read ? size : max_read));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return std::unexpected(last_os_error());
    }
  };
  const auto too_large = [] {
    return std::unexpected(fixed_io_error(ErrorKind::invalid_data, "file is larger than its limit"));
  };
  // A failed query or a zero length is no error here: the buffer starts empty and the content
  // arrives through the chunk path.
  platform::FileStatus status;
  std::uint64_t expected_size = 0;
  if (platform::file_status(file.fd(), status) && status.size > 0) {
    expected_size = static_cast<std::uint64_t>(status.size);
  }
  if (expected_size > limit) return too_large();
  if (expected_size > SIZE_MAX) return std::unexpected(does_not_fit(expected_size));
  auto allocated = ByteBuffer::allocate(static_cast<std::size_t>(expected_size));
  if (!allocated) return std::unexpected(does_not_fit(expected_size));
  ByteBuffer buffer = *std::move(allocated);
  std::size_t used = 0;
  while (true) {
    // A full buffer does not prove the end, so a separate chunk probes for more. With 10000 bytes
    // expected and 300 appended, the buffer grows to 10300, is full again, and the next probe
    // returns 0.
    if (used == buffer.size()) {
      // The file may be longer than it was when its length was taken.
      std::array<std::byte, read_chunk> more;
      auto got = read_some(more.data(), more.size());
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got == 0) return buffer;
      // Checked before growing, so no memory is taken for excess bytes; a file of exactly the
      // limit passes.
      if (used + *got > limit) return too_large();
      if (!buffer.grow_by(*got)) return std::unexpected(does_not_fit(used + *got));
      std::copy(more.begin(), more.begin() + static_cast<std::ptrdiff_t>(*got), buffer.data() + used);
      used += *got;
      continue;
    }
    auto got = read_some(buffer.data() + used, buffer.size() - used);
    if (!got) return std::unexpected(std::move(got.error()));
    // The file ended before its reported length, so the unfilled tail is cut off.
    if (*got == 0) {
      buffer.shrink_to(used);
      return buffer;
    }
    used += *got;
  }
}

}  // namespace kr250
