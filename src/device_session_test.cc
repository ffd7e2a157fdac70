/*
 * Pins which hint a libssh2 handshake error code gets: a failed key exchange speaks of algorithms,
 * the three other codes tried speak of reachability, and neither hint may use the other's key
 * word.
 */
#include "device_session.h"

#include <gtest/gtest.h>

namespace kr250 {
namespace {

TEST(HandshakeHint, KeyExchangeFailureNamesTheAlgorithmsNotTheNetwork) {
  const std::string_view hint = handshake_hint(LIBSSH2_ERROR_KEX_FAILURE);
  EXPECT_NE(hint.find("share no host key or key exchange algorithm"), std::string_view::npos) << hint;
  EXPECT_NE(hint.find("SHA-1"), std::string_view::npos) << hint;
  EXPECT_EQ(hint.find("reachable"), std::string_view::npos) << hint;
}

TEST(HandshakeHint, OtherHandshakeFailuresPointAtTheConnection) {
  // no banner in time, not an SSH server, the line cut
  for (const int rc : {LIBSSH2_ERROR_TIMEOUT, LIBSSH2_ERROR_BANNER_RECV, LIBSSH2_ERROR_SOCKET_DISCONNECT}) {
    // One loop covers three codes, so each expectation prints the code beside the hint.
    const std::string_view hint = handshake_hint(rc);
    EXPECT_NE(hint.find("reachable"), std::string_view::npos) << rc << ": " << hint;
    EXPECT_EQ(hint.find("algorithm"), std::string_view::npos) << rc << ": " << hint;
  }
}

}  // namespace
}  // namespace kr250
