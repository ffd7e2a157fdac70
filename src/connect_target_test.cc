/*
 * Table-driven checks of how a target string is split, classified or refused. Accepted and refused
 * targets have separate tables, because a parse yields either a form, host and port or an error to
 * compare. Messages are compared word for word, so a change of their wording in the code has to be
 * repeated here. Inside the loops each expectation prints its input, which tells the failing row.
 */
#include "connect_target.h"

#include <gtest/gtest.h>

namespace kr250 {
namespace {

// Brackets are dropped from the host: "[2001:db8::1]:22" gives "2001:db8::1". Without them
// "::1:22" is cut at its last colon, into the name "::1" and port 22. "1e5" stays a name because a
// letter without a "0x" prefix makes no number, and ":22" passes with an empty name.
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
      {"::1:22", Form::host_name, "::1", 22},
      {"kr250-10.hall3:22", Form::host_name, "kr250-10.hall3", 22},
      {"0xcafe.local:22", Form::host_name, "0xcafe.local", 22},
      {"1e5:22", Form::host_name, "1e5", 22},
      {":22", Form::host_name, "", 22},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_connect_target(c.target);
    // Stops the test at the first refused row, since reading through an expected without a value
    // is undefined.
    ASSERT_TRUE(parsed.has_value()) << c.target;
    EXPECT_EQ(parsed->form, c.form) << c.target;
    EXPECT_EQ(parsed->host, c.host) << c.target;
    EXPECT_EQ(parsed->port, c.port) << c.target;
  }
}

// "kr250" has no colon at all, while "kr250:" has one with nothing behind it, hence the different
// messages. A canonical address does not excuse its port: 99999 is above 65535, the largest a
// 16-bit port can hold.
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
  };
  for (const Case& c : cases) {
    const auto parsed = parse_connect_target(c.target);
    ASSERT_FALSE(parsed.has_value()) << c.target;
    // The refusals share one kind, so only the rendered message tells a bad port from a bad
    // address.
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
    // Turns nullopt into empty text, so that it matches the rows with an empty problem.
    EXPECT_EQ(numeric_address_problem(c.host).value_or(""), c.problem) << c.host;
    // An empty problem does not imply a canonical address, since host names have none either; the
    // canonical rows are therefore listed by hand.
    const bool canonical = c.host == "192.168.1.20" || c.host == "0.0.0.0" || c.host == "255.255.255.255";
    EXPECT_EQ(is_canonical_ipv4(c.host), canonical) << c.host;
  }
}

TEST(ConnectTarget, IsAddressColonPort) {
  EXPECT_EQ(connect_target_text("192.168.1.20", 22), "192.168.1.20:22");
}

}  // namespace
}  // namespace kr250
