#include <malloc.h>
#include <string.h>

#include "secret.h"

namespace kr250 {

void wipe(void* data, std::size_t size) noexcept { explicit_bzero(data, size); }

std::size_t allocated_size(void* block) noexcept { return malloc_usable_size(block); }

}  // namespace kr250
