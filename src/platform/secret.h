// Secret: text that must not stay in memory once it is no longer needed
// (the device's password), and wiping memory so that no compiler leaves the
// wipe out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kr250 {

// Overwrites `size` bytes at `data` with zeros, even where the memory is
// never read again. Per platform: explicit_bzero, SecureZeroMemory.
void wipe(void* data, std::size_t size) noexcept;

// Overwrites all of `text`'s buffer, also what a move or a shorter value
// left beyond its end, and empties it.
void wipe(std::string& text) noexcept;

// Takes the variable `name` out of the process's environment, its value
// overwritten first wherever the environment holds it, so that the bytes it
// held are gone as well as the variable. Per platform: on POSIX the
// `environ` string, then unsetenv; on Windows the C runtime's narrow and
// wide tables and the process's environment block.
void remove_from_environment(const char* name) noexcept;

// The usable size of a block that std::malloc returned (malloc_usable_size,
// _msize). Per platform.
[[nodiscard]] std::size_t allocated_size(void* block) noexcept;

// Text that is wiped when it is released, overwritten or moved from, and
// when wipe() says so. Its text is NUL-terminated.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text) : text_(text) {}
  Secret(const Secret& other) : text_(other.text_) {}
  Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { kr250::wipe(other.text_); }
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret() { kr250::wipe(text_); }

  [[nodiscard]] std::string_view view() const { return text_; }
  [[nodiscard]] const char* c_str() const { return text_.c_str(); }
  [[nodiscard]] bool empty() const { return text_.empty(); }
  void wipe() noexcept { kr250::wipe(text_); }

  friend bool operator==(const Secret& a, const Secret& b) { return a.text_ == b.text_; }
  friend bool operator==(const Secret& a, std::string_view b) { return a.text_ == b; }

 private:
  std::string text_;
};

}  // namespace kr250
