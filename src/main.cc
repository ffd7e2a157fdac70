// kr250-update: brings one KR250 device to the release in
// ./WebserverKR250.tar.gz.gpg. Takes no arguments; see README.md for the
// settings.
#include <cstdlib>
#include <new>

#include "console.h"
#include "core_dump.h"
#include "failure.h"
#include "settings.h"
#include "update.h"
#include "upload.h"

namespace {

// Out of memory is not a step that can be reported and cleaned up after:
// say so and end at once, with the failure status. (The package, the one
// large allocation, is checked where it is read and reported in full.)
void out_of_memory() {
  kr250::write_diagnostic("kr250-update: out of memory\n");
  std::_Exit(kr250::failure_exit_status);
}

int run() {
  using namespace kr250;
  try {
    print_line("Starting Update...");
    const DeviceSettings settings = check_step(load_settings());
    auto uploaded = upload(settings);
    const bool package_missing = !uploaded && uploaded.error().kind() == ErrorKind::not_found;
    check_step(std::move(uploaded), {.hint = package_missing ? missing_package_hint : std::string_view{}});
    update(settings);
    print_line("Update finished!");
    print_line("Rebooting...");
    return EXIT_SUCCESS;
  } catch (const RunAborted&) {
    return failure_exit_status;
  }
}

}  // namespace

int main() {
  kr250::forbid_memory_dumps();
  std::set_new_handler(out_of_memory);
  kr250::init_console();
  return run();
}
