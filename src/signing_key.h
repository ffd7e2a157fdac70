// The OpenPGP public key block that the device imports before it decrypts
// the package. Fixed when the program is built (KR250_SIGNING_KEY_FILE).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

}  // namespace kr250
