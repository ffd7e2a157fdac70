/*
 * Gives the session its socket operations by forwarding to the platform layer, and adds what is
 * common to all systems: waiting against a deadline, error records and IPv6 text.
 */
#include "platform/socket.h"

#include "platform/os_error.h"
#include "platform/socket_platform.h"

namespace kr250 {

void SocketRelease::release(Native handle) { platform::close_socket(handle); }

void shut_down(Socket::Native socket) { platform::shut_down_socket(socket); }

std::int64_t receive_for_libssh2(Socket::Native socket, void* buffer, std::size_t length, int flags) {
  return platform::receive(socket, buffer, length, flags);
}

bool nothing_in_flight(Socket::Native socket) { return platform::nothing_in_flight(socket); }

std::int64_t send_for_libssh2(Socket::Native socket, const void* buffer, std::size_t length, int flags) {
  return platform::send(socket, buffer, length, flags);
}

std::optional<std::chrono::microseconds> round_trip_estimate(Socket::Native socket) {
  return platform::round_trip_estimate(socket);
}

IoError timed_out_error() { return io_error_from_os(platform::timed_out_code()); }

std::expected<void, IoError> wait_socket(Socket::Native socket, bool read, bool write,
                                         const Deadline& deadline) {
  // The lambda makes one platform wait of the length it is given; wait_until decides on the
  // lengths and the outcome.
  const auto outcome = wait_until(
      deadline,
      [&](std::chrono::milliseconds wait) { return platform::wait_once(socket, read, write, wait); },
      platform::longest_wait());
  if (outcome == WaitOutcome::ready) return {};
  if (outcome == WaitOutcome::timed_out) return std::unexpected(timed_out_error());
  // Reads the thread's last error number, so no other system call may come between the failed wait
  // and this line.
  return std::unexpected(last_os_error());
}

std::optional<std::array<unsigned char, 16>> ipv6_from_text(const std::string& text) {
  std::array<unsigned char, 16> bytes{};
  // inet_pton returns 1 only on success; 0 means malformed text.
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::string ipv6_text(const std::array<unsigned char, 16>& bytes) {
  // Zeroed, so a failed conversion yields an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

}  // namespace kr250
