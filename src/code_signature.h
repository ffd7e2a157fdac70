// Whether the program file carries its platform's code signature, which
// Windows checks before it runs a program from the internet (SmartScreen,
// AppLocker, WDAC).
#pragma once

namespace kr250 {

// An .exe without an Authenticode signature; never where the platform has
// no such signature (Linux: apt checks the package instead).
[[nodiscard]] bool lacks_code_signature();

}  // namespace kr250
