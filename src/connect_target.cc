/*
 * Turns "address:port" text into a connect target, and explains numeric hosts that a resolver
 * could read differently from what was meant. parse_connect_target first tries a strict IPv6 or
 * IPv4 reading, and what is left counts as a host name only if numeric_address_problem finds
 * nothing wrong with it. That check splits the host at its dots, works out the address the system
 * resolver would make of it, and words its advice from the difference. Everything here works on
 * the text alone; no name is looked up.
 */
#include "connect_target.h"

#include <array>
#include <cstdint>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace kr250 {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits at most keep the value below 100000, so the sum cannot overflow. Leading zeros are
  // accepted within that length: "00022" is 22.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool is_ipv6(std::string_view text) {
  if (text.empty() || text.size() > 45) return false;
  // inet_pton needs a terminated string, which a view into the target is not.
  const std::string copy(text);
  unsigned char bytes[16];
  return inet_pton(AF_INET6, copy.c_str(), bytes) == 1;
}

// Accepts only "[IPv6]:port" and canonical "IPv4:port"; nullopt means neither form fits, not that
// the target is invalid. For "[::1]:22" the closing bracket is at 4, so the address is the three
// characters from 1 and the port starts at 6.
std::optional<ConnectTarget> parse_numeric(std::string_view target) {
  if (target.starts_with('[')) {
    const auto close = target.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view address = target.substr(1, close - 1);
    const auto port = parse_port(target.substr(close + 2));
    if (!port || !is_ipv6(address)) return std::nullopt;
    return ConnectTarget{ConnectTarget::Form::ipv6, std::string(address), *port};
  }
  const auto colon = target.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = target.substr(0, colon);
  const auto port = parse_port(target.substr(colon + 1));
  if (!port || !is_canonical_ipv4(address)) return std::nullopt;
  return ConnectTarget{ConnectTarget::Form::ipv4, std::string(address), *port};
}

// Empty parts are kept, so "1..2" gives "1", "" and "2", and empty text gives one empty part.
// Callers rely on this to notice stray dots.
std::vector<std::string_view> split_at_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

bool is_decimal(std::string_view part) {
  if (part.empty()) return false;
  for (const char c : part) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A bare "0x" also counts as hexadecimal, and c_number reads it as 0.
bool is_hex_form(std::string_view part) {
  if (part.size() < 2 || part[0] != '0' || (part[1] != 'x' && part[1] != 'X')) return false;
  for (const char c : part.substr(2)) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

// Decimal, octal (a leading 0) or hexadecimal ("0x"), as inet_aton reads one
// part; nullopt for a part it refuses. Large values saturate.
std::optional<std::uint64_t> c_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned base = 10;
  if (is_hex_form(part)) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() > 1 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    // A character that is no digit at all would count as 0 here, so callers pass only parts
    // already checked to be decimal, hexadecimal or empty. A digit too large for the base is
    // refused: "08" is no octal number.
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    if (digit >= base) return std::nullopt;
    // Once above 2^40 the value stops growing, which prevents overflow and still leaves it too
    // large for any range check made on it.
    value = value > (std::uint64_t{1} << 40) ? value : value * base + digit;
  }
  return value;
}

std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// The address the system resolver makes of numeric text ("10.1" is
// 10.0.0.1: the last part fills the bytes left), or nullopt where it refuses
// it as a number.
std::optional<std::uint32_t> resolver_reading(const std::vector<std::string_view>& parts) {
  if (parts.size() > 4) return std::nullopt;
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto value = c_number(parts[i]);
    if (!value) return std::nullopt;
    const bool last = i + 1 == parts.size();
    // The last part covers all bytes not yet filled. In "10.1" it has i = 1 and so 24 bits, giving
    // 10 << 24 | 1. A single part gets 32 bits, which is why the limit is computed in 64 bits.
    const unsigned bits = last ? 8 * static_cast<unsigned>(4 - i) : 8;
    if (*value >= (std::uint64_t{1} << bits)) return std::nullopt;
    address |= last ? *value : *value << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

}  // namespace

bool is_canonical_ipv4(std::string_view host) {
  const auto parts = split_at_dots(host);
  if (parts.size() != 4) return false;
  for (const std::string_view part : parts) {
    // A leading zero is refused because c_number would take the part as octal: "010" would be 8.
    if (!is_decimal(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    if (c_number(part).value_or(256) > 255) return false;
  }
  return true;
}

// Returns the advice to show, or nullopt when the host is a name, a canonical IPv4 address, or has
// nothing between its dots. One part that is neither decimal nor hexadecimal makes the whole host
// a name.
std::optional<std::string> numeric_address_problem(std::string_view host) {
  const auto parts = split_at_dots(host);
  bool has_number = false;
  for (const std::string_view part : parts) {
    if (!part.empty() && !is_decimal(part) && !is_hex_form(part)) return std::nullopt;  // a name
    has_number = has_number || !part.empty();
  }
  if (!has_number || is_canonical_ipv4(host)) return std::nullopt;

  std::string quoted = "\"";
  quoted.append(host).append("\"");
  const auto read = resolver_reading(parts);
  std::string read_as;
  if (read) read_as.append(" (here ").append(dotted(*read)).append(")");
  // Four decimal numbers up to 255 were meant as decimal, leading zeros or not.
  bool decimal_quad = parts.size() == 4;
  std::uint32_t meant = 0;
  for (const std::string_view part : parts) {
    if (!decimal_quad) break;
    const auto zeros = part.find_first_not_of('0');
    const std::string_view digits = zeros == std::string_view::npos ? "0" : part.substr(zeros);
    const auto value = is_decimal(part) ? c_number(digits) : std::nullopt;
    decimal_quad = value && *value <= 255;
    if (decimal_quad) meant = (meant << 8) | static_cast<std::uint32_t>(*value);
  }
  // Four such numbers without leading zeros would be canonical and have returned above, so at
  // least one octet has them here.
  if (decimal_quad) {
    return quoted + " has an octet with leading zeros, which the system resolver reads as octal" +
           read_as + "; write it without them: " + dotted(meant);
  }
  // Reached by short or hexadecimal forms such as "10.1", which the resolver would take as
  // 10.0.0.1.
  if (read) {
    return quoted + " is not four decimal octets; the system resolver reads it as " +
           dotted(*read) + ": if that is the device, write " + dotted(*read);
  }
  return quoted + " is not an IPv4 address: write four decimal numbers from 0 to 255 separated "
                  "by dots, such as 192.168.1.20";
}

std::string connect_target_text(std::string_view address, std::uint16_t port) {
  return std::string(address) + ":" + std::to_string(port);
}

std::expected<ConnectTarget, IoError> parse_connect_target(std::string_view target) {
  if (auto numeric = parse_numeric(target)) return *std::move(numeric);
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(fixed_io_error(ErrorKind::invalid_input, "invalid socket address"));
  }
  const auto port = parse_port(target.substr(colon + 1));
  if (!port) return std::unexpected(fixed_io_error(ErrorKind::invalid_input, "invalid port value"));
  // Without this check "10.1:22" would pass as a host name and be left to the resolver's reading.
  if (numeric_address_problem(target.substr(0, colon))) {
    return std::unexpected(fixed_io_error(ErrorKind::invalid_input, "invalid IPv4 address"));
  }
  return ConnectTarget{ConnectTarget::Form::host_name, std::string(target.substr(0, colon)), *port};
}

}  // namespace kr250
