#include "platform/secret.h"

namespace kr250 {

void wipe(std::string& text) noexcept {
  // Within the capacity: no new buffer, the old one is overwritten whole.
  text.resize(text.capacity());
  wipe(text.data(), text.size());
  text.clear();
}

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    kr250::wipe(text_);
    text_ = other.text_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    kr250::wipe(text_);
    text_ = std::move(other.text_);
    kr250::wipe(other.text_);
  }
  return *this;
}

}  // namespace kr250
