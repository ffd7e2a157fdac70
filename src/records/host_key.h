// The device's host-key digest: parsing it from a setting, showing it as
// OpenSSH does, and the record of a mismatch.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kr250 {

// SHA-256 of the host key blob, as libssh2_hostkey_hash returns it.
using HostKeyDigest = std::array<std::uint8_t, 32>;

// Accepts what OpenSSH and PuTTY print ("SHA256:" and 43 base64 characters,
// the "=" padding optional) or 64 hex digits, colons allowed between pairs.
// The error names what is wrong without echoing the text; a digest in
// quotes is refused with a word of its own.
[[nodiscard]] std::expected<HostKeyDigest, std::string> parse_host_key_digest(std::string_view text);

// "SHA256:" followed by unpadded base64, as `ssh-keygen -lf` prints it.
[[nodiscard]] std::string openssh_form(const HostKeyDigest& digest);

// The device presented a key whose digest is not the configured one, or
// libssh2 gave no digest at all. The password has not been sent.
struct HostKeyMismatch {
  HostKeyDigest expected;
  std::optional<HostKeyDigest> presented;
  std::string key_type;  // "ecdsa-sha2-nistp256", ...; empty when unknown
};

[[nodiscard]] std::string render(const HostKeyMismatch& mismatch);

}  // namespace kr250
