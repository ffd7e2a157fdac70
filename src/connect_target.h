// The connect target "address:port" and what it means: one numeric address,
// or a host name to look up.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "io_error.h"

namespace kr250 {

struct ConnectTarget {
  enum class Form { ipv4, ipv6, host_name };
  Form form;
  std::string host;  // the address text without brackets, or the name to look up
  std::uint16_t port;
};

// The device address, a colon and the port in decimal.
[[nodiscard]] std::string connect_target_text(std::string_view address, std::uint16_t port);

// An IPv4 address with a port ("192.0.2.10:22") or a bracketed IPv6 address
// with a port ("[2001:db8::1]:22") is numeric and needs no lookup. Anything
// else is split at its last colon into a name and a port. Fails with
// "invalid socket address" (no colon) or "invalid port value".
[[nodiscard]] std::expected<ConnectTarget, IoError> parse_connect_target(std::string_view target);

}  // namespace kr250
