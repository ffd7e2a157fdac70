#include "connect_target.h"

#include <optional>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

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

// Four decimal octets without leading zeros, as a numeric address is written.
bool is_ipv4(std::string_view text) {
  int octets = 0;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++octets;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return octets == 4;
}

bool is_ipv6(std::string_view text) {
  if (text.empty() || text.size() > 45) return false;
  const std::string copy(text);
  unsigned char bytes[16];
  return inet_pton(AF_INET6, copy.c_str(), bytes) == 1;
}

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
  if (!port || !is_ipv4(address)) return std::nullopt;
  return ConnectTarget{ConnectTarget::Form::ipv4, std::string(address), *port};
}

}  // namespace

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
  return ConnectTarget{ConnectTarget::Form::host_name, std::string(target.substr(0, colon)), *port};
}

}  // namespace kr250
