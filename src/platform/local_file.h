// Reading a local file whole: the release package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/unique_handle.h"
#include "records/io_error.h"

namespace kr250 {

struct FileRelease {
  using Native = int;
  static constexpr Native invalid = -1;
  static void release(Native fd);  // closes it
};

// An open, read-only file handle; closed when released.
class LocalFile : public UniqueHandle<FileRelease> {
 public:
  using UniqueHandle::UniqueHandle;

  [[nodiscard]] int fd() const { return get(); }
};

// A byte buffer whose bytes are not initialised before they are filled: a
// package of hundreds of MiB is not written twice, once with zeros.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  // nullopt when memory has no room for `size` bytes.
  [[nodiscard]] static std::optional<ByteBuffer> allocate(std::size_t size);

  [[nodiscard]] std::byte* data() { return data_.get(); }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::span<const std::byte> bytes() const { return {data_.get(), size_}; }
  // Keeps the first `size` bytes; never grows.
  void shrink_to(std::size_t size) { size_ = size < size_ ? size : size_; }
  // Makes room for `more` bytes after the first size() ones; false (and
  // nothing changed) when memory has no room.
  [[nodiscard]] bool grow_by(std::size_t more);

 private:
  struct Release {
    void operator()(std::byte* p) const;
  };
  std::unique_ptr<std::byte, Release> data_;
  std::size_t size_ = 0;
};

// Opens an existing regular file read-only; it is never created or changed.
// The open does not block: a FIFO or a device is refused ("not a regular
// file", invalid input) instead of waited on.
[[nodiscard]] std::expected<LocalFile, IoError> open_read_only(std::string_view path);

// Reads `file` from its current position to its end into one buffer sized
// from the file's length. An interrupted read is retried. A file longer than
// `limit` bytes fails ("file is larger than its limit", invalid data), one
// that does not fit into memory with an out-of-memory error naming its size.
[[nodiscard]] std::expected<ByteBuffer, IoError> read_to_end(const LocalFile& file,
                                                             std::uint64_t limit = UINT64_MAX);

}  // namespace kr250
