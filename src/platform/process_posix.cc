#include "platform/process.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace kr250 {

// Not dumpable: the kernel writes no core file of it (with fs.suid_dumpable
// 2, one that only root may read), and no other process of the same user may
// attach to it or read its memory through /proc. The core size limit of 0
// stops that remaining file; the core handlers behind a pipe
// (systemd-coredump, apport) honour the limit too.
void forbid_memory_dumps() noexcept {
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit none{0, 0};
  (void)setrlimit(RLIMIT_CORE, &none);
}

bool lacks_code_signature() { return false; }

}  // namespace kr250
