#include <windows.h>

#include "core_dump.h"

namespace kr250 {

// Without SEM_NOGPFAULTERRORBOX a crash invokes Windows Error Reporting,
// which writes a dump of the process where LocalDumps is configured and may
// send one away. Windows has no per-process switch against a debugger an
// administrator attaches.
void forbid_memory_dumps() noexcept {
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

}  // namespace kr250
