#include "connect_target.h"

#include <gtest/gtest.h>

namespace kr250 {
namespace {

TEST(ConnectTarget, ParsesNumericAddressesWithoutLookupAndSplitsNames) {
  using Form = ConnectTarget::Form;
  struct Case {
    std::string_view target;
    Form form;
    std::string_view host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"192.168.1.20:22", Form::ipv4, "192.168.1.20", 22},
      {"0.0.0.0:0", Form::ipv4, "0.0.0.0", 0},
      {"[2001:db8::1]:22", Form::ipv6, "2001:db8::1", 22},
      {"[::1]:65535", Form::ipv6, "::1", 65535},
      {"kr250.local:22", Form::host_name, "kr250.local", 22},
      // Not numeric: a name lookup decides.
      {"192.168.01.20:22", Form::host_name, "192.168.01.20", 22},
      {"256.1.1.1:22", Form::host_name, "256.1.1.1", 22},
      {"::1:22", Form::host_name, "::1", 22},
      {":22", Form::host_name, "", 22},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_connect_target(c.target);
    ASSERT_TRUE(parsed.has_value()) << c.target;
    EXPECT_EQ(parsed->form, c.form) << c.target;
    EXPECT_EQ(parsed->host, c.host) << c.target;
    EXPECT_EQ(parsed->port, c.port) << c.target;
  }
}

TEST(ConnectTarget, RefusesTargetsWithoutColonOrWithBadPort) {
  struct Case {
    std::string_view target;
    std::string_view message;
  };
  const Case cases[] = {
      {"kr250", "invalid socket address"},
      {"", "invalid socket address"},
      {"kr250:", "invalid port value"},
      {"kr250:65536", "invalid port value"},
      {"kr250:-1", "invalid port value"},
      {"kr250:22x", "invalid port value"},
      {"192.168.1.20:99999", "invalid port value"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_connect_target(c.target);
    ASSERT_FALSE(parsed.has_value()) << c.target;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::invalid_input) << c.target;
    EXPECT_EQ(render_short(parsed.error()), c.message) << c.target;
  }
}

TEST(ConnectTarget, IsAddressColonPort) {
  EXPECT_EQ(connect_target_text("192.168.1.20", 22), "192.168.1.20:22");
}

}  // namespace
}  // namespace kr250
