// Escaping of text that came from the device, so that it shows on one line
// of the console as it is.
#pragma once

#include <string>
#include <string_view>

namespace kr250 {

// Appends `text` escaped, the one way every text that came from the device
// (its SSH banner, an scp sink's message, a command's standard error,
// libssh2's messages) reaches the console: `"` and `\` are preceded by a
// backslash, line feeds, carriage returns and tabs become \n, \r and \t,
// every other C0 or C1 control, DEL, U+2028/U+2029 and the bidirectional
// controls U+202A to U+202E and U+2066 to U+2069 become \u{XX}, and a byte
// that is not part of valid UTF-8 becomes \xXX. The result is one line of
// valid UTF-8 that a terminal shows as it is, and tells the bytes it came
// from.
void append_escaped(std::string& out, std::string_view text);

// `text` escaped as append_escaped does.
[[nodiscard]] std::string escaped(std::string_view text);

// Appends `text` escaped as append_escaped does, in double quotes.
void append_quoted(std::string& out, std::string_view text);

}  // namespace kr250
