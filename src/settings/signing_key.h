// The OpenPGP public key block that the device imports before it decrypts
// the package, and the keys in it that may sign packages. Fixed when the
// program is built (KR250_SIGNING_KEY_FILE).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/local_refusal.h"

namespace kr250 {

// The key file's exact bytes: the armor header line, a blank line, the body,
// the CRC-24 line and the tail line indented by four spaces, then four
// spaces and no final line feed.
[[nodiscard]] std::string assemble_signing_key_text();

// The length of assemble_signing_key_text(), known when the program is built.
[[nodiscard]] std::size_t signing_key_text_size();

// Whether the program was built with the lab's test signer key, whose secret
// half is in the repository (the default of a developer build).
[[nodiscard]] bool built_with_lab_signing_key();

// A key of the key file that may sign packages: a primary key, or a subkey
// of one. Fingerprints are 40 hex digits in capitals, as gpg's status lines
// give them.
struct SigningKey {
  std::string_view primary;  // the primary key's fingerprint
  std::string_view signer;   // the fingerprint of the key that makes the signatures (the primary's own, or a subkey's)
  std::int64_t expires = 0;  // seconds since 1970 (UTC) from which it no longer counts; 0 for never
};

// Every signing key of the key file, in the key file's order.
[[nodiscard]] std::span<const SigningKey> signing_keys();

// The primary keys' fingerprints of `keys`, each once, in order.
[[nodiscard]] inline std::vector<std::string_view> primary_fingerprints(std::span<const SigningKey> keys) {
  std::vector<std::string_view> primaries;
  for (const SigningKey& key : keys) {
    if (std::find(primaries.begin(), primaries.end(), key.primary) == primaries.end()) {
      primaries.push_back(key.primary);
    }
  }
  return primaries;
}

// The keys of `keys` that have not expired at `now`, or SigningKeysExpired
// when none is left: the device, whose clock the unpack command sets back,
// cannot tell, so the program refuses before it sends anything.
[[nodiscard]] std::expected<std::vector<SigningKey>, SigningKeysExpired> unexpired_signing_keys(
    std::span<const SigningKey> keys, std::chrono::sys_seconds now);

}  // namespace kr250
