// The process's memory holds the device password: it is never written to a
// core dump or crash report.
#pragma once

namespace kr250 {

// Forbids dumps of this process's memory for the rest of its life. Called
// first thing in main, before the password is read.
void forbid_memory_dumps() noexcept;

}  // namespace kr250
