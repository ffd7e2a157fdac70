// The process itself: its memory holds the device password, so it is never
// written to a core dump or crash report; and whether its program file
// carries its platform's code signature, which Windows checks before it runs
// a program from the internet (SmartScreen, AppLocker, WDAC).
#pragma once

namespace kr250 {

// Forbids dumps of this process's memory for the rest of its life. Called
// first thing in main, before the password is read.
void forbid_memory_dumps() noexcept;

// An .exe without an Authenticode signature; never where the platform has
// no such signature (Linux: apt checks the package instead).
[[nodiscard]] bool lacks_code_signature();

}  // namespace kr250
