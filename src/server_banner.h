// What the device's SSH server says of itself in its banner, and what the
// program makes of it.
#pragma once

#include <string_view>

namespace kr250 {

// Whether the device's SSH server, by its banner ("SSH-2.0-..."), keeps a
// session channel that has no command yet open while another channel's
// command ends. Dropbear 2022.82 to 2024.85 does not: when a command's
// process exits it closes the session's idle channels, and a command then
// sent on one of them aborts the whole connection. A Dropbear banner
// without a version that can be read counts as one of those.
[[nodiscard]] bool keeps_idle_channels(std::string_view server_banner);

}  // namespace kr250
