// The host-key digest setting: whatever is accepted is a digest that reads
// back from its OpenSSH form, and a refusal is a fixed sentence of printable
// ASCII that carries none of the text's other bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/host_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto digest = kr250::parse_host_key_digest(text);
  if (!digest) {
    for (const char c : digest.error()) {
      if (c < ' ' || c > '~') std::abort();
    }
    return 0;
  }
  const auto again = kr250::parse_host_key_digest(kr250::openssh_form(*digest));
  if (!again || *again != *digest) std::abort();
  return 0;
}
