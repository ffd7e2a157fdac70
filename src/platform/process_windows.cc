#include "platform/process.h"

#include <windows.h>

namespace kr250 {

// Without SEM_NOGPFAULTERRORBOX a crash invokes Windows Error Reporting,
// which writes a dump of the process where LocalDumps is configured and may
// send one away. Windows has no per-process switch against a debugger an
// administrator attaches.
void forbid_memory_dumps() noexcept {
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

// The loader maps the PE headers with the program: an Authenticode
// signature is the certificate table that the security directory names.
// Whether Windows trusts it is Windows' own check.
bool lacks_code_signature() {
  const auto* image = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  if (image == nullptr) return true;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
  return nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY].Size == 0;
}

}  // namespace kr250
