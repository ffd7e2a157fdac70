#include "platform/secret.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace kr250 {

void wipe(void* data, std::size_t size) noexcept { explicit_bzero(data, size); }

void remove_from_environment(const char* name) noexcept {
  const std::size_t length = strlen(name);
  // The strings of the environment the process started with are what
  // /proc/PID/environ shows: each value is overwritten where it lies.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') {
      char* value = *entry + length + 1;
      wipe(value, strlen(value));
    }
  }
  unsetenv(name);
}

std::size_t allocated_size(void* block) noexcept { return malloc_usable_size(block); }

}  // namespace kr250
