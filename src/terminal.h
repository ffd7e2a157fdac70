// Whether standard error is a terminal the operator watches, and how wide.
// One implementation per platform: terminal_posix.cc, terminal_windows.cc.
#pragma once

namespace kr250 {

// True when standard error is a terminal (a console window on Windows): only
// then is a line redrawn in place on it. A pipe or a file is never one.
[[nodiscard]] bool stderr_is_terminal();

// Columns of the terminal on standard error; 0 when unknown.
[[nodiscard]] int stderr_columns();

}  // namespace kr250
