/*
 * Turns TCP figures into two answers, a usable round trip and whether everything sent was
 * acknowledged, without touching a socket.
 */
#include "platform/tcp_info.h"

#include <limits>

namespace kr250 {
namespace {

bool measured(std::uint32_t us) { return us != 0 && us != std::numeric_limits<std::uint32_t>::max(); }

}  // namespace

std::optional<std::chrono::microseconds> least_round_trip(std::uint32_t least_us, std::uint32_t smoothed_us) {
  // A least of 350 beats a smoothed 9'500; a least of 0 yields to 1'200.
  if (measured(least_us)) return std::chrono::microseconds(least_us);
  if (measured(smoothed_us)) return std::chrono::microseconds(smoothed_us);
  return std::nullopt;
}

bool all_acknowledged(const TcpInfoFigures& figures) {
  return figures.bytes_in_flight == 0 && figures.send_window > 0;
}

}  // namespace kr250
