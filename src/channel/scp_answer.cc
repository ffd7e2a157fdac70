#include "channel/scp_answer.h"

namespace kr250 {

std::size_t ScpAnswer::feed(std::span<const std::byte> bytes) {
  std::size_t taken = 0;
  while (state_ == State::need_more && taken < bytes.size()) {
    const auto byte = static_cast<std::uint8_t>(bytes[taken++]);
    if (!status_read_) {
      status_read_ = true;
      status_ = byte;
      if (byte == 0) state_ = State::accepted;
      continue;
    }
    if (byte == '\n') {
      state_ = State::refused;
      continue;
    }
    message_.push_back(static_cast<char>(byte));
    if (message_.size() == max_scp_message) state_ = State::refused;
  }
  return taken;
}

}  // namespace kr250
