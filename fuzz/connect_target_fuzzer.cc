// The connect target: what is taken as numeric is a canonical address, and
// what goes to the resolver as a name is never text the resolver would read
// as a number. The same text as a device address: one that is taken makes a
// connect target of its own kind, and its canonical form is taken too and
// names the same device.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "settings/connect_target.h"

namespace {

bool has_blank(const std::string& text) {
  return text.find_first_of(" \t\n\v\f\r") != std::string::npos;
}

}  // namespace

void check_device_address(const std::string& address) {
  if (address.empty() || kr250::device_address_problem(address)) return;
  const auto target = kr250::parse_connect_target(kr250::connect_target_text(address, 22));
  if (!target || target->port != 22) std::abort();
  const bool ipv6 = address.find(':') != std::string::npos;
  if ((target->form == kr250::ConnectTarget::Form::ipv6) != ipv6) std::abort();
  const std::string canonical = kr250::canonical_device_address(address);
  if (kr250::device_address_problem(canonical) || kr250::canonical_device_address(canonical) != canonical) {
    std::abort();
  }
  const auto again = kr250::parse_connect_target(kr250::connect_target_text(canonical, 22));
  if (!again || again->form != target->form || again->scope != target->scope) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_device_address(text);
  const auto target = kr250::parse_connect_target(text);
  if (!target) return 0;
  using Form = kr250::ConnectTarget::Form;
  const std::string host = target->host;
  if (host.find('\0') != std::string::npos) return 0;  // getaddrinfo never sees past a NUL
  if (target->form != Form::ipv6 && !target->scope.empty()) std::abort();
  switch (target->form) {
    case Form::ipv4: {
      in_addr address{};
      char back[INET_ADDRSTRLEN];
      if (!kr250::is_canonical_ipv4(host) || inet_pton(AF_INET, host.c_str(), &address) != 1 ||
          inet_ntop(AF_INET, &address, back, sizeof back) == nullptr || host != back) {
        std::abort();
      }
      break;
    }
    case Form::ipv6: {
      in6_addr address{};
      if (inet_pton(AF_INET6, host.c_str(), &address) != 1) std::abort();
      if (target->scope.find_first_of("%:[] \t\n") != std::string::npos) std::abort();
      break;
    }
    case Form::host_name: {
      // glibc's resolver takes a name as an IPv4 number when inet_aton reads
      // all of it (blanks end what inet_aton reads, not what the resolver does).
      in_addr address{};
      if (kr250::numeric_address_problem(host)) std::abort();
      if (host.find_first_of(":[]") != std::string::npos || !target->scope.empty()) std::abort();
      if (!has_blank(host) && inet_aton(host.c_str(), &address) != 0) std::abort();
      break;
    }
  }
  return 0;
}
