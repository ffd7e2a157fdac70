// libssh2's memory: every block is wiped before it is freed, so that the
// packets that held the password (the login request, before it was
// encrypted) leave nothing of it behind.
#pragma once

#include <libssh2.h>

namespace kr250 {

// A libssh2 session that takes its memory from the wiping allocators, in
// blocking mode and without callbacks yet; null when libssh2 made none.
[[nodiscard]] LIBSSH2_SESSION* new_wiping_session();

}  // namespace kr250
