/*
 * Gives libssh2 malloc-based memory hooks that wipe a block before it is freed; neither hook is
 * told a block's old size, so allocated_size() supplies it.
 */
#include "libssh2_memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "secret.h"

namespace kr250 {
namespace {

LIBSSH2_ALLOC_FUNC(allocate) {
  (void)abstract;
  return std::malloc(count);
}

LIBSSH2_FREE_FUNC(release_wiped) {
  (void)abstract;
  if (ptr == nullptr) return;
  wipe(ptr, allocated_size(ptr));
  std::free(ptr);
}

LIBSSH2_REALLOC_FUNC(reallocate_wiped) {
  if (ptr == nullptr) return std::malloc(count);
  // A plain realloc could free the old block unwiped, so the move is done by hand; when malloc
  // fails, the old block stays untouched and valid.
  void* moved = std::malloc(count);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, ptr, std::min(count, allocated_size(ptr)));
  release_wiped(ptr, abstract);
  return moved;
}

}  // namespace

LIBSSH2_SESSION* new_wiping_session() {
  return libssh2_session_init_ex(&allocate, &release_wiped, &reallocate_wiped, nullptr);
}

}  // namespace kr250
