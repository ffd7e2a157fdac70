// Reading a local file whole: the release package.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

#include "io_error.h"

namespace kr250 {

// An open, read-only file handle; closed when released.
class LocalFile {
 public:
  LocalFile() = default;
  explicit LocalFile(int fd) : fd_(fd) {}
  LocalFile(LocalFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LocalFile& operator=(LocalFile&& other) noexcept;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile();

  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens an existing file read-only; it is never created or changed.
[[nodiscard]] std::expected<LocalFile, IoError> open_read_only(std::string_view path);

// Reads `file` from its current position to its end into one buffer sized
// from the file's length. An interrupted read is retried.
[[nodiscard]] std::expected<std::vector<std::byte>, IoError> read_to_end(const LocalFile& file);

}  // namespace kr250
