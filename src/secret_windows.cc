#include <windows.h>

#include <malloc.h>

#include "secret.h"

namespace kr250 {

void wipe(void* data, std::size_t size) noexcept { SecureZeroMemory(data, size); }

std::size_t allocated_size(void* block) noexcept { return _msize(block); }

}  // namespace kr250
