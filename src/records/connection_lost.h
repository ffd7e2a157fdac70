// The record of a connection to the device that was lost in the middle of a
// run, and what it means for the device in each phase.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kr250 {

// The part of the run a lost connection interrupts. Only these three end
// the run: a device that goes away while it reboots is doing what it was
// told.
enum class RunPhase { transfer, unpack, install };

// How the connection ended, as the workstation saw it.
enum class LossCause {
  silent,  // nothing arrived from the device for the response time-out
  reset,   // a TCP reset arrived: the device no longer knows the connection
  closed,  // the device's side closed the connection: its SSH server ended
};

struct ConnectionLost {
  RunPhase phase;
  LossCause cause;
  std::int64_t silent_s;  // whole seconds since the device was last heard
  // The transfer only: the package's bytes handed to the connection, of its size.
  std::uint64_t package_sent = 0;
  std::uint64_t package_size = 0;
};

[[nodiscard]] std::string_view phase_name(RunPhase phase);
[[nodiscard]] std::string_view cause_name(LossCause cause);

// `ConnectionLost { phase: "install command", cause: "stopped answering", silent_s: 5 }`;
// the transfer adds package_sent and package_size.
[[nodiscard]] std::string render(const ConnectionLost& error);

}  // namespace kr250
