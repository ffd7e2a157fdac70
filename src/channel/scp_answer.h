// ScpAnswer: reading the SCP sink's answer to one step of an upload, fed the
// bytes as they arrive. Pure: it never reads or waits itself.
//
// The answer is one byte: 0 (done), or 1 (warning) or 2 (fatal) followed by
// a message line ended by "\n". Any other first byte is also read with a
// message line, and reported as that status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kr250 {

// The longest message line kept; a longer one ends the answer there.
inline constexpr std::size_t max_scp_message = 1024;

class ScpAnswer {
 public:
  enum class State { need_more, accepted, refused };

  // Takes bytes of the sink's output; returns how many belong to the
  // answer (the rest, if any, is not the answer's). Nothing is taken once
  // the answer is complete.
  std::size_t feed(std::span<const std::byte> bytes);

  [[nodiscard]] State state() const { return state_; }
  // For refused: the first byte and the message line without its "\n".
  [[nodiscard]] std::uint8_t status() const { return status_; }
  [[nodiscard]] const std::string& message() const { return message_; }

 private:
  State state_ = State::need_more;
  bool status_read_ = false;
  std::uint8_t status_ = 0;
  std::string message_;
};

}  // namespace kr250
