// The connect target "address:port" and what it means: one numeric address,
// or a host name to look up.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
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

// Four decimal octets from 0 to 255 without leading zeros ("192.168.1.20").
[[nodiscard]] bool is_canonical_ipv4(std::string_view host);

// Text made only of decimal or "0x" hexadecimal numbers and dots that is not
// a canonical IPv4 address: the system resolver reads "192.168.001.020" as
// octal (192.168.1.16) and "10.1" as 10.0.0.1, which would connect to another
// host than the one meant. Returns what is wrong with it, with the canonical
// form the text probably meant; nullopt for a canonical address and for text
// that is a host name.
[[nodiscard]] std::optional<std::string> numeric_address_problem(std::string_view host);

// An IPv4 address with a port ("192.0.2.10:22") or a bracketed IPv6 address
// with a port ("[2001:db8::1]:22") is numeric and needs no lookup. Anything
// else is split at its last colon into a name and a port. Fails with
// "invalid socket address" (no colon), "invalid port value", or "invalid IPv4
// address" when the name is numeric text that is not a canonical address
// (numeric_address_problem): such text never reaches the resolver.
[[nodiscard]] std::expected<ConnectTarget, IoError> parse_connect_target(std::string_view target);

}  // namespace kr250
