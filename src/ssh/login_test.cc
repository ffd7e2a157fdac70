#include "ssh/login.h"

#include <gtest/gtest.h>

#include <string_view>
#include <type_traits>
#include <vector>

namespace kr250 {
namespace {

// Assigning over a session would close its socket and free its receive gate
// while the libssh2 session that reads through them still lives.
static_assert(!std::is_move_assignable_v<DeviceSession>);
static_assert(std::is_move_constructible_v<DeviceSession>);

const SupportedAlgorithms supported{"ecdsa-sha2-nistp256, rsa-sha2-512", "curve25519-sha256",
                                    "chacha20-poly1305@openssh.com", "hmac-sha2-256-etm@openssh.com"};

TEST(HandshakeHint, KeyExchangeFailureNamesWhatThisBuildTakesNotTheNetwork) {
  const std::string hint = handshake_hint(LIBSSH2_ERROR_KEX_FAILURE, supported);
  EXPECT_NE(hint.find("share no host key, key exchange, cipher or MAC algorithm"), std::string::npos) << hint;
  for (const std::string& list : {supported.host_keys, supported.key_exchanges, supported.ciphers, supported.macs}) {
    EXPECT_NE(hint.find(list), std::string::npos) << list << " in " << hint;
  }
  EXPECT_EQ(hint.find("reachable"), std::string::npos) << hint;
}

TEST(HandshakeHint, OtherHandshakeFailuresPointAtTheConnection) {
  // no banner in time, not an SSH server, the line cut
  for (const int rc : {LIBSSH2_ERROR_TIMEOUT, LIBSSH2_ERROR_BANNER_RECV, LIBSSH2_ERROR_SOCKET_DISCONNECT}) {
    const std::string hint = handshake_hint(rc, supported);
    EXPECT_NE(hint.find("reachable"), std::string::npos) << rc << ": " << hint;
    EXPECT_EQ(hint.find("algorithm"), std::string::npos) << rc << ": " << hint;
  }
}

TEST(ConnectHint, NamesWhatWasTriedAndWhatTheErrorSaysOfTheDevice) {
  using std::chrono::seconds;
  // Made by kind, so that the test holds on every platform's numbering.
  const auto os_error = [](ErrorKind kind) { return IoError{IoError::Os{1, kind, "text"}}; };
  const IoError refused = os_error(ErrorKind::connection_refused);
  struct Case {
    const char* name;
    std::string_view address;
    ConnectFailure failure;
    std::vector<std::string_view> parts;
  };
  const Case cases[] = {
      {"refused", "192.168.1.20", {refused},
       {"192.168.1.20 port 22 refused the connection", "no SSH server listens", "device_address (KR250_DEVICE_ADDRESS"}},
      {"timed out", "192.168.1.20", {os_error(ErrorKind::timed_out)},
       {"nothing answered at 192.168.1.20 port 22 within the connect time-out (7 s)", "switched on"}},
      {"unreachable", "[fd25:250::2]", {os_error(ErrorKind::host_unreachable)},
       {"fd25:250::2 port 22 cannot be reached from this workstation", "switched on"}},
      {"a name, each address refused", "kr250.local", {refused, true, {"::1", "192.0.2.10"}},
       {"kr250.local port 22 (kr250.local is ::1 and 192.0.2.10, tried in that order; the error is the last one's) "
        "refused the connection"}},
      {"a name of one address", "kr250.local", {os_error(ErrorKind::timed_out), true, {"192.0.2.10"}},
       {"nothing answered at kr250.local port 22 (kr250.local is 192.0.2.10) within"}},
      {"a name not found", "kr250.local",
       {IoError{IoError::Wrapped{ErrorKind::uncategorized, "failed to look up address information: Name or service not known"}},
        true},
       {"the name kr250.local could not be looked up", "set device_address (KR250_DEVICE_ADDRESS or kr250-update.conf) "
                                                       "to the device's IP address"}},
  };
  for (const Case& c : cases) {
    const std::string hint = connect_hint(c.address, 22, c.failure, seconds(7));
    for (const std::string_view part : c.parts) EXPECT_NE(hint.find(part), std::string::npos) << c.name << ": " << hint;
  }
}

}  // namespace
}  // namespace kr250
