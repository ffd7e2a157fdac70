// The SSH algorithms the program offers a device, in order of preference,
// and what a session agreed on.
#pragma once

#include <libssh2.h>

#include <expected>
#include <string>

#include "records/failure.h"
#include "records/ssh_error.h"

namespace kr250 {

// Sets the session's key exchange, cipher and MAC preferences (both
// directions) before its handshake. Names the library was built without
// are dropped by libssh2.
// The host key order stays libssh2's own, because the configured digest
// names the key the device presents under that order.
[[nodiscard]] std::expected<void, SshError> prefer_algorithms(LIBSSH2_SESSION* session);

// What a session agreed on after its handshake (client to server).
struct NegotiatedAlgorithms {
  std::string key_exchange;
  std::string host_key;
  std::string cipher;
  std::string mac;  // "<implicit>" for an AEAD cipher
};

[[nodiscard]] NegotiatedAlgorithms negotiated_algorithms(LIBSSH2_SESSION* session);

// What this build of libssh2 can take (records/failure.h), for the hint of
// a key exchange that found nothing in common.
[[nodiscard]] SupportedAlgorithms supported_algorithms(LIBSSH2_SESSION* session);

// "key exchange K, host key H, cipher C, MAC M".
[[nodiscard]] std::string render(const NegotiatedAlgorithms& algorithms);

}  // namespace kr250
