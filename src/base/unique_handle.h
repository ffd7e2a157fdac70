// UniqueHandle: the one owner of an operating-system or library handle,
// which releases it when it is released itself.
#pragma once

#include <utility>

namespace kr250 {

// `Traits` names the handle type (Native), its empty value (invalid) and how
// one is released (release). An owner can be moved but not copied; one
// moved from, or assigned over, has released or passed on its handle.
template <class Traits>
class UniqueHandle {
 public:
  using Native = typename Traits::Native;
  static constexpr Native invalid = Traits::invalid;

  UniqueHandle() = default;
  explicit UniqueHandle(Native handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, invalid)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, invalid);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  [[nodiscard]] Native get() const { return handle_; }

 private:
  void reset() {
    if (handle_ != invalid) Traits::release(std::exchange(handle_, invalid));
  }

  Native handle_ = invalid;
};

}  // namespace kr250
