#include "login.h"

#include <gtest/gtest.h>

#include <type_traits>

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

}  // namespace
}  // namespace kr250
