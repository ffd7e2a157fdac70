// What the platform's TCP tells of a connection, and what the transfer
// watch makes of it: the round trip that sizes the upload's window bound,
// and whether the device has acknowledged everything sent (a keep-alive may
// then go out in the transfer). Pure decisions, apart from the socket calls
// in socket_posix.cc and socket_windows.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kr250 {

// The figures of Windows' TCP_INFO_v0 (WSAIoctl SIO_TCP_INFO, Windows 10
// version 1703 and later) that the watch reads, in its own units.
struct TcpInfoFigures {
  std::uint32_t rtt_us = 0;           // RttUs: the smoothed round trip
  std::uint32_t min_rtt_us = 0;       // MinRttUs: the least round trip seen
  std::uint32_t bytes_in_flight = 0;  // BytesInFlight: sent, not yet acknowledged
  std::uint32_t send_window = 0;      // SndWnd: what the device's window still takes
};

// The least round trip where it was measured, else the smoothed one; none
// when neither was (0, or all bits set). The least one rules because a
// device's delayed acknowledgements and slow answers during the log-in
// inflate the smoothed one many times over.
[[nodiscard]] std::optional<std::chrono::microseconds> least_round_trip(std::uint32_t least_us,
                                                                       std::uint32_t smoothed_us);

// Whether TCP holds nothing of ours that the device has not acknowledged:
// nothing in flight, and a window open, so no data waits unsent behind it.
[[nodiscard]] bool all_acknowledged(const TcpInfoFigures& figures);

}  // namespace kr250
