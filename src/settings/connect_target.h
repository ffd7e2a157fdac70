// The connect target "address:port" and what it means: one numeric address,
// or a host name to look up.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "records/io_error.h"

namespace kr250 {

struct ConnectTarget {
  enum class Form { ipv4, ipv6, host_name };
  Form form;
  std::string host;  // the address text without brackets or scope, or the name to look up
  std::uint16_t port;
  std::string scope = {};  // an IPv6 address's interface, the text after its "%"; else empty
};

// The device address, a colon and the port in decimal; an IPv6 address in
// brackets ("[fd25:250::2]:22"), however the address was written.
[[nodiscard]] std::string connect_target_text(std::string_view address, std::uint16_t port);

// What is wrong with `address` as the device's address, said with what it
// probably meant, so that it is refused before anything is sent: quotes
// around it, a port after it (the port is fixed), an IPv6 address that is
// malformed or link-local without the interface that reaches it, numeric
// IPv4 text that is not canonical (numeric_address_problem). nullopt for an
// IPv4 address, an IPv6 address as an operator copies one ("fd25:250::2",
// "[fd25:250::2]", "fe80::1%eth0", "[fe80::1%eth0]") or a host name.
[[nodiscard]] std::optional<std::string> device_address_problem(std::string_view address);

// One text per device for an address without problems, however it was
// written: an IPv6 address in its RFC 5952 form with its scope
// ("fd25:250::2", "fe80::1%eth0"), a host name in lower case without a final
// dot, an IPv4 address as it is.
[[nodiscard]] std::string canonical_device_address(std::string_view address);

// Four decimal octets from 0 to 255 without leading zeros ("192.168.1.20").
[[nodiscard]] bool is_canonical_ipv4(std::string_view host);

// Text made only of decimal or "0x" hexadecimal numbers and dots that is not
// a canonical IPv4 address: the system resolver reads "192.168.001.020" as
// octal (192.168.1.16) and "10.1" as 10.0.0.1, which would connect to another
// host than the one meant. Returns what is wrong with it, with the canonical
// form the text probably meant; nullopt for a canonical address and for text
// that is a host name.
[[nodiscard]] std::optional<std::string> numeric_address_problem(std::string_view host);

// An IPv4 address with a port ("192.0.2.10:22") or a bracketed IPv6 address,
// with or without a scope, with a port ("[2001:db8::1]:22",
// "[fe80::1%eth0]:22") is numeric and needs no lookup. Anything else is split
// at its last colon into a name and a port. Fails with "invalid socket
// address" (no colon), "invalid port value", "invalid IPv4 address" when the
// name is numeric text that is not a canonical address
// (numeric_address_problem), or "invalid IPv6 address" when the name holds a
// colon or a bracket: such text never reaches the resolver.
[[nodiscard]] std::expected<ConnectTarget, IoError> parse_connect_target(std::string_view target);

}  // namespace kr250
