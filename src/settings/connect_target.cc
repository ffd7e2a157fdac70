#include "settings/connect_target.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "platform/socket.h"

namespace kr250 {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::array<unsigned char, 16>> ipv6_bytes(std::string_view text) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  return ipv6_from_text(std::string(text));
}

// An interface name or number after an IPv6 address's "%": what no
// platform's interface name holds is refused.
bool is_scope(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c > ' ' && c <= '~' && c != '%' && c != ':' && c != '/' && c != '[' && c != ']' && c != '"' && c != '\'';
  });
}

// "fd25::2" or "fe80::1%eth0" split into the address and its scope.
struct ScopedAddress {
  std::string_view address;
  std::string_view scope;
  bool has_scope;
};

ScopedAddress split_scope(std::string_view text) {
  const auto percent = text.find('%');
  if (percent == std::string_view::npos) return {text, {}, false};
  return {text.substr(0, percent), text.substr(percent + 1), true};
}

std::optional<ConnectTarget> parse_numeric(std::string_view target) {
  if (target.starts_with('[')) {
    const auto close = target.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const ScopedAddress address = split_scope(target.substr(1, close - 1));
    const auto port = parse_port(target.substr(close + 2));
    if (!port || !ipv6_bytes(address.address) || (address.has_scope && !is_scope(address.scope))) {
      return std::nullopt;
    }
    return ConnectTarget{ConnectTarget::Form::ipv6, std::string(address.address), *port, std::string(address.scope)};
  }
  const auto colon = target.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = target.substr(0, colon);
  const auto port = parse_port(target.substr(colon + 1));
  if (!port || !is_canonical_ipv4(address)) return std::nullopt;
  return ConnectTarget{ConnectTarget::Form::ipv4, std::string(address), *port};
}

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
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    if (digit >= base) return std::nullopt;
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
    const unsigned bits = last ? 8 * static_cast<unsigned>(4 - i) : 8;
    if (*value >= (std::uint64_t{1} << bits)) return std::nullopt;
    address |= last ? *value : *value << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

std::string quoted_text(std::string_view text) {
  std::string quoted = "\"";
  quoted.append(text).append("\"");
  return quoted;
}

std::string_view without_brackets(std::string_view address) {
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') return address.substr(1, address.size() - 2);
  return address;
}

bool is_hex_digits(std::string_view part) {
  return std::all_of(part.begin(), part.end(), [](char c) { return is_hex_digit(c); });
}

// Why `address` (without a scope) is not an IPv6 address, as far as one
// reason can be named.
std::string ipv6_reason(std::string_view address) {
  if (address.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
    return "it holds a character other than hex digits, colons and dots";
  }
  if (address.find(":::") != std::string_view::npos) return "it has three colons in a row";
  const auto gap = address.find("::");
  if (gap != std::string_view::npos && address.find("::", gap + 1) != std::string_view::npos) {
    return "`::` stands twice, but may stand only once";
  }
  if ((address.starts_with(':') && !address.starts_with("::")) || (address.ends_with(':') && !address.ends_with("::"))) {
    return "it starts or ends with a single colon";
  }
  std::size_t groups = 0;
  for (std::string_view rest = address; ; ) {
    const auto colon = rest.find(':');
    const std::string_view group = rest.substr(0, colon);
    if (group.find('.') != std::string_view::npos) {
      if (colon != std::string_view::npos || !is_canonical_ipv4(group)) {
        return "only its last part may be an IPv4 address, of four decimal numbers from 0 to 255";
      }
      groups += 2;
    } else if (!group.empty()) {
      if (group.size() > 4 || !is_hex_digits(group)) return "a group has more than four hex digits";
      ++groups;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (gap == std::string_view::npos && groups != 8) {
    std::string reason = "it has ";
    reason += std::to_string(groups);
    reason += " groups, not eight";
    return reason;
  }
  if (gap != std::string_view::npos && groups > 7) return "it has eight groups besides `::`";
  return "it is not written as an IPv6 address is";
}

// What is wrong with `text` as an IPv6 address with an optional scope
// ("fe80::1%eth0"); nullopt for a usable one.
std::optional<std::string> ipv6_problem(std::string_view text) {
  const std::string quoted = quoted_text(text);
  const ScopedAddress scoped = split_scope(text);
  const auto bytes = ipv6_bytes(scoped.address);
  if (!bytes) {
    return quoted + " is not an IPv6 address (" + ipv6_reason(scoped.address) +
           "): write eight groups of up to four hex digits separated by colons, with `::` once for a run of "
           "zero groups, such as fd25:250::2";
  }
  if (scoped.has_scope && !is_scope(scoped.scope)) {
    return quoted + " has no interface name or number after its %: write the workstation's interface that "
                    "reaches the device, such as fe80::1%eth0 (Windows: its number, such as fe80::1%12)";
  }
  const bool link_local = (*bytes)[0] == 0xfe && ((*bytes)[1] & 0xc0) == 0x80;
  if (link_local && !scoped.has_scope) {
    return quoted + " is a link-local address, which is reached through one interface of this workstation: write "
                    "it with that interface after a %, such as " + std::string(scoped.address) +
           "%eth0 (Linux: ip -6 addr lists them; Windows: the interface's number from ipconfig, such as %12)";
  }
  return std::nullopt;
}

}  // namespace

bool is_canonical_ipv4(std::string_view host) {
  const auto parts = split_at_dots(host);
  if (parts.size() != 4) return false;
  for (const std::string_view part : parts) {
    if (!is_decimal(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    if (c_number(part).value_or(256) > 255) return false;
  }
  return true;
}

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
  if (decimal_quad) {
    return quoted + " has an octet with leading zeros, which the system resolver reads as octal" +
           read_as + "; write it without them: " + dotted(meant);
  }
  if (read) {
    return quoted + " is not four decimal octets; the system resolver reads it as " +
           dotted(*read) + ": if that is the device, write " + dotted(*read);
  }
  return quoted + " is not an IPv4 address: write four decimal numbers from 0 to 255 separated "
                  "by dots, such as 192.168.1.20";
}

std::string connect_target_text(std::string_view address, std::uint16_t port) {
  if (address.find(':') == std::string_view::npos) return std::string(address) + ":" + std::to_string(port);
  std::string target = "[";
  target.append(without_brackets(address)).append("]:").append(std::to_string(port));
  return target;
}

std::optional<std::string> device_address_problem(std::string_view address) {
  const std::string quoted = quoted_text(address);
  if (address.size() >= 2 && (address.front() == '"' || address.front() == '\'') && address.back() == address.front()) {
    return quoted + " is wrapped in quotes, but a value is taken as it stands: write it without them: " +
           std::string(address.substr(1, address.size() - 2));
  }
  if (address.find_first_of("\"'") != std::string_view::npos) {
    return quoted + " holds a quote, which no address or host name does";
  }
  if (!std::all_of(address.begin(), address.end(), [](char c) { return c > ' ' && c <= '~'; })) {
    return std::string("must be an IPv4 or IPv6 address or a host name, without blanks");
  }
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos) {
      return quoted + " opens a bracket that it does not close: write an IPv6 address as fd25:250::2 or [fd25:250::2]";
    }
    const std::string_view after = address.substr(close + 1);
    if (after.starts_with(':') && parse_port(after.substr(1))) {
      return quoted + " names a port, but the port is fixed at 22: write the address alone: " +
             std::string(address.substr(0, close + 1));
    }
    if (!after.empty()) return quoted + " has text after its closing bracket: write an IPv6 address as [fd25:250::2]";
    return ipv6_problem(address.substr(1, close - 1));
  }
  if (address.find_first_of("[]") != std::string_view::npos) {
    return quoted + " has a bracket out of place: write an IPv6 address as fd25:250::2 or [fd25:250::2]";
  }
  const auto colons = std::count(address.begin(), address.end(), ':');
  if (colons == 1) {
    const auto colon = address.find(':');
    if (parse_port(address.substr(colon + 1))) {
      return quoted + " names a port, but the port is fixed at 22: write the address alone: " +
             std::string(address.substr(0, colon));
    }
    return quoted + " is no IPv4 or IPv6 address, and a host name holds no colon";
  }
  if (colons > 1) return ipv6_problem(address);
  if (address.find('%') != std::string_view::npos) {
    return quoted + " has a % scope, which only an IPv6 address takes";
  }
  return numeric_address_problem(address);
}

std::string canonical_device_address(std::string_view address) {
  if (address.find(':') == std::string_view::npos) {
    std::string name(address);
    for (char& c : name) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    while (name.size() > 1 && name.back() == '.') name.pop_back();
    return name;
  }
  const ScopedAddress scoped = split_scope(without_brackets(address));
  const auto bytes = ipv6_bytes(scoped.address);
  if (!bytes) return std::string(address);
  std::string canonical = ipv6_text(*bytes);
  if (scoped.has_scope) canonical.append("%").append(scoped.scope);
  return canonical;
}

std::expected<ConnectTarget, IoError> parse_connect_target(std::string_view target) {
  if (auto numeric = parse_numeric(target)) return *std::move(numeric);
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(fixed_io_error(ErrorKind::invalid_input, "invalid socket address"));
  }
  const auto port = parse_port(target.substr(colon + 1));
  if (!port) return std::unexpected(fixed_io_error(ErrorKind::invalid_input, "invalid port value"));
  const std::string_view host = target.substr(0, colon);
  if (numeric_address_problem(host)) {
    return std::unexpected(fixed_io_error(ErrorKind::invalid_input, "invalid IPv4 address"));
  }
  // The resolver would read text with a colon as an IPv6 address.
  if (host.find_first_of(":[]") != std::string_view::npos) {
    return std::unexpected(fixed_io_error(ErrorKind::invalid_input, "invalid IPv6 address"));
  }
  return ConnectTarget{ConnectTarget::Form::host_name, std::string(target.substr(0, colon)), *port};
}

}  // namespace kr250
