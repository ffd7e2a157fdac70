// The SCP sink's answer, fed in random pieces, is read as when fed whole:
// the same state, status and message, the same bytes taken, and nothing
// taken past the answer's end.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "channel/scp_answer.h"

namespace {

std::span<const std::byte> bytes_of(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const auto pieces = provider.ConsumeIntegralInRange<std::size_t>(0, 16);
  std::string whole;
  kr250::ScpAnswer split;
  std::size_t taken_split = 0;
  for (std::size_t i = 0; i <= pieces && provider.remaining_bytes() > 0; ++i) {
    const std::string piece =
        i == pieces ? provider.ConsumeRemainingBytesAsString() : provider.ConsumeRandomLengthString(600);
    const bool complete_before = split.state() != kr250::ScpAnswer::State::need_more;
    const std::size_t taken = split.feed(bytes_of(piece));
    if (taken > piece.size() || (complete_before && taken != 0)) std::abort();
    // Only the last piece fed to an answer may have bytes left over.
    if (taken < piece.size() && split.state() == kr250::ScpAnswer::State::need_more) std::abort();
    taken_split += taken;
    whole += piece;
  }

  kr250::ScpAnswer reference;
  const std::size_t taken_whole = reference.feed(bytes_of(whole));
  if (taken_whole != taken_split || reference.state() != split.state() ||
      reference.status() != split.status() || reference.message() != split.message()) {
    std::abort();
  }
  using State = kr250::ScpAnswer::State;
  if (reference.message().size() > kr250::max_scp_message) std::abort();
  if (reference.message().find('\n') != std::string::npos) std::abort();
  const bool accepted = !whole.empty() && whole.front() == '\0';
  if (whole.empty() && reference.state() != State::need_more) std::abort();
  if (accepted != (reference.state() == State::accepted)) std::abort();
  if (accepted && taken_whole != 1) std::abort();
  return 0;
}
