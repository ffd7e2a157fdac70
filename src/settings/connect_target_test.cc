#include "settings/connect_target.h"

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
      {"[fe80::1%eth0]:22", Form::ipv6, "fe80::1", 22},
      {"[fe80::1%12]:22", Form::ipv6, "fe80::1", 22},
      {"kr250.local:22", Form::host_name, "kr250.local", 22},
      // Not numeric: a name lookup decides.
      {"kr250-10.hall3:22", Form::host_name, "kr250-10.hall3", 22},
      {"0xcafe.local:22", Form::host_name, "0xcafe.local", 22},
      {"1e5:22", Form::host_name, "1e5", 22},
      {":22", Form::host_name, "", 22},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_connect_target(c.target);
    ASSERT_TRUE(parsed.has_value()) << c.target;
    EXPECT_EQ(parsed->form, c.form) << c.target;
    EXPECT_EQ(parsed->host, c.host) << c.target;
    EXPECT_EQ(parsed->port, c.port) << c.target;
    const auto percent = c.target.find('%');
    const std::string_view scope =
        percent == std::string_view::npos ? "" : c.target.substr(percent + 1, c.target.find(']') - percent - 1);
    EXPECT_EQ(parsed->scope, scope) << c.target;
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
      // Numbers the resolver would read another way never reach it.
      {"192.168.01.20:22", "invalid IPv4 address"},
      {"256.1.1.1:22", "invalid IPv4 address"},
      {"10.1:22", "invalid IPv4 address"},
      {"0x0a.0.0.1:22", "invalid IPv4 address"},
      {"3232235796:22", "invalid IPv4 address"},
      {"192.168.1.20.:22", "invalid IPv4 address"},
      // Text the resolver would read as an IPv6 address never reaches it as a name.
      {"::1:22", "invalid IPv6 address"},
      {"fe80::1%eth0:22", "invalid IPv6 address"},
      {"[fd25::2:22", "invalid IPv6 address"},
      {"[fe80::1%]:22", "invalid IPv6 address"},
      {"[::2::3]:22", "invalid IPv6 address"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_connect_target(c.target);
    ASSERT_FALSE(parsed.has_value()) << c.target;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::invalid_input) << c.target;
    EXPECT_EQ(render_short(parsed.error()), c.message) << c.target;
  }
}

TEST(ConnectTarget, NumericTextThatIsNotACanonicalAddressNamesTheAddressMeant) {
  struct Case {
    std::string_view host;
    std::string_view problem;  // empty: no problem
  };
  const Case cases[] = {
      {"192.168.1.20", ""},
      {"0.0.0.0", ""},
      {"255.255.255.255", ""},
      {"kr250.local", ""},
      {"kr250", ""},
      {"cafe.beef", ""},
      {"0xcafe.local", ""},
      {"192.168.001.020",
       "\"192.168.001.020\" has an octet with leading zeros, which the system resolver reads as "
       "octal (here 192.168.1.16); write it without them: 192.168.1.20"},
      {"010.0.0.08",
       "\"010.0.0.08\" has an octet with leading zeros, which the system resolver reads as octal; "
       "write it without them: 10.0.0.8"},
      {"10.1", "\"10.1\" is not four decimal octets; the system resolver reads it as 10.0.0.1: if "
               "that is the device, write 10.0.0.1"},
      {"0x0a.0.0.1", "\"0x0a.0.0.1\" is not four decimal octets; the system resolver reads it as "
                     "10.0.0.1: if that is the device, write 10.0.0.1"},
      {"3232235796", "\"3232235796\" is not four decimal octets; the system resolver reads it as "
                     "192.168.1.20: if that is the device, write 192.168.1.20"},
      {"192.168.0x1.20", "\"192.168.0x1.20\" is not four decimal octets; the system resolver reads "
                         "it as 192.168.1.20: if that is the device, write 192.168.1.20"},
      {"256.1.1.1", "\"256.1.1.1\" is not an IPv4 address: write four decimal numbers from 0 to 255 "
                    "separated by dots, such as 192.168.1.20"},
      {"1.2.3.4.5", "\"1.2.3.4.5\" is not an IPv4 address: write four decimal numbers from 0 to 255 "
                    "separated by dots, such as 192.168.1.20"},
      {"192.168.1.20.", "\"192.168.1.20.\" is not an IPv4 address: write four decimal numbers from 0 "
                        "to 255 separated by dots, such as 192.168.1.20"},
      {"1..2", "\"1..2\" is not an IPv4 address: write four decimal numbers from 0 to 255 "
               "separated by dots, such as 192.168.1.20"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(numeric_address_problem(c.host).value_or(""), c.problem) << c.host;
    const bool canonical = c.host == "192.168.1.20" || c.host == "0.0.0.0" || c.host == "255.255.255.255";
    EXPECT_EQ(is_canonical_ipv4(c.host), canonical) << c.host;
  }
}

TEST(ConnectTarget, IsAddressColonPortWithIPv6InBrackets) {
  struct Case {
    std::string_view address;
    std::string_view target;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20:22"},
      {"kr250.local", "kr250.local:22"},
      {"fd25:250::2", "[fd25:250::2]:22"},
      {"[fd25:250::2]", "[fd25:250::2]:22"},
      {"fe80::1%eth0", "[fe80::1%eth0]:22"},
      {"[fe80::1%eth0]", "[fe80::1%eth0]:22"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connect_target_text(c.address, 22), c.target) << c.address;
    // Every form the settings take is numeric where it is an address.
    const auto parsed = parse_connect_target(connect_target_text(c.address, 22));
    ASSERT_TRUE(parsed.has_value()) << c.address;
  }
}

TEST(DeviceAddress, EveryFormAnOperatorCopiesIsTakenAndOneKeyNamesEachDevice) {
  struct Case {
    std::string_view address;
    std::string_view canonical;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"kr250.local", "kr250.local"},
      {"KR250.Local.", "kr250.local"},
      {"fd25:250::2", "fd25:250::2"},
      {"[fd25:250::2]", "fd25:250::2"},
      {"FD25:0250:0:0:0:0:0:0002", "fd25:250::2"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"[fe80::1%eth0]", "fe80::1%eth0"},
      {"fe80::0:1%12", "fe80::1%12"},
      {"::ffff:192.0.2.10", "::ffff:192.0.2.10"},
      {"fd25::2:22", "fd25::2:22"},  // eight groups' worth, read as an address
  };
  for (const Case& c : cases) {
    EXPECT_EQ(device_address_problem(c.address).value_or(""), "") << c.address;
    EXPECT_EQ(canonical_device_address(c.address), c.canonical) << c.address;
  }
}

TEST(DeviceAddress, IsRefusedWithWhatWasMeant) {
  struct Case {
    std::string_view address;
    std::string_view problem;
  };
  const Case cases[] = {
      {"\"192.168.1.20\"",
       "\"\"192.168.1.20\"\" is wrapped in quotes, but a value is taken as it stands: write it without them: 192.168.1.20"},
      {"'fd25::2'", "\"'fd25::2'\" is wrapped in quotes, but a value is taken as it stands: write it without them: fd25::2"},
      {"kr250\".local", "\"kr250\".local\" holds a quote, which no address or host name does"},
      {"192.168.1.20:22",
       "\"192.168.1.20:22\" names a port, but the port is fixed at 22: write the address alone: 192.168.1.20"},
      {"kr250.local:2222",
       "\"kr250.local:2222\" names a port, but the port is fixed at 22: write the address alone: kr250.local"},
      {"[fd25::2]:22", "\"[fd25::2]:22\" names a port, but the port is fixed at 22: write the address alone: [fd25::2]"},
      {"kr250:ssh", "\"kr250:ssh\" is no IPv4 or IPv6 address, and a host name holds no colon"},
      {"[fd25::2", "\"[fd25::2\" opens a bracket that it does not close: write an IPv6 address as fd25:250::2 or "
                   "[fd25:250::2]"},
      {"fd25::2]", "\"fd25::2]\" has a bracket out of place: write an IPv6 address as fd25:250::2 or [fd25:250::2]"},
      {"[fd25::2]x", "\"[fd25::2]x\" has text after its closing bracket: write an IPv6 address as [fd25:250::2]"},
      {"kr250%eth0", "\"kr250%eth0\" has a % scope, which only an IPv6 address takes"},
      {"fe80::1", "\"fe80::1\" is a link-local address, which is reached through one interface of this workstation: "
                  "write it with that interface after a %, such as fe80::1%eth0 (Linux: ip -6 addr lists them; "
                  "Windows: the interface's number from ipconfig, such as %12)"},
      {"[fe80::1%]", "\"fe80::1%\" has no interface name or number after its %: write the workstation's interface "
                     "that reaches the device, such as fe80::1%eth0 (Windows: its number, such as fe80::1%12)"},
      {"192.168.1.20 x", "must be an IPv4 or IPv6 address or a host name, without blanks"},
      {"192.168.001.020", "\"192.168.001.020\" has an octet with leading zeros, which the system resolver reads as "
                          "octal (here 192.168.1.16); write it without them: 192.168.1.20"},
  };
  for (const Case& c : cases) EXPECT_EQ(device_address_problem(c.address).value_or(""), c.problem) << c.address;
}

TEST(DeviceAddress, MalformedIPv6IsRefusedWithItsReason) {
  constexpr std::string_view tail =
      "): write eight groups of up to four hex digits separated by colons, with `::` once for a run of zero "
      "groups, such as fd25:250::2";
  struct Case {
    std::string_view address;
    std::string_view reason;
  };
  const Case cases[] = {
      {"::2::3", "`::` stands twice, but may stand only once"},
      {"fd25::12345", "a group has more than four hex digits"},
      {"fd25:::2", "it has three colons in a row"},
      {"fd25:1:2:3:4:5:6", "it has 7 groups, not eight"},
      {"1:2:3:4:5:6:7:8:9", "it has 9 groups, not eight"},
      {"1:2:3:4::5:6:7:8", "it has eight groups besides `::`"},
      {":fd25::2", "it starts or ends with a single colon"},
      {"fd25::g", "it holds a character other than hex digits, colons and dots"},
      {"::ffff:192.0.2.300", "only its last part may be an IPv4 address, of four decimal numbers from 0 to 255"},
      {"[fd25::12345%eth0]", "a group has more than four hex digits"},
  };
  for (const Case& c : cases) {
    std::string_view shown = c.address;
    if (shown.starts_with('[')) shown = shown.substr(1, shown.size() - 2);
    std::string expected = "\"";
    expected.append(shown).append("\" is not an IPv6 address (").append(c.reason).append(tail);
    EXPECT_EQ(device_address_problem(c.address).value_or(""), expected) << c.address;
  }
}

}  // namespace
}  // namespace kr250
