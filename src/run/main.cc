// kr250-update: brings one KR250 device to the release in
// ./WebserverKR250.tar.gz.gpg, or with the check_only setting checks that an
// update could reach it. Takes no arguments but --version and --help; see
// README.md for the settings.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "platform/device_lock.h"
#include "platform/process.h"
#include "run/check.h"
#include "run/check_step.h"
#include "run/program_identity.h"
#include "run/progress_meter.h"
#include "run/update.h"
#include "run/upload.h"
#include "run/usage.h"
#include "settings/connect_target.h"
#include "settings/settings.h"
#include "settings/signing_key.h"

namespace {

// Out of memory is not a step that can be reported and cleaned up after:
// say so and end at once, with the failure status. (The package, the one
// large allocation, is checked where it is read and reported in full.)
void out_of_memory() {
  kr250::write_diagnostic("kr250-update: out of memory\n");
  std::_Exit(kr250::failure_exit_status);
}

// The operator's progress line (platform/console.h): the upload's meter, then the
// time the device has been working on a command since the last status line.
// Empty callables when it is off, so nothing of it runs.
struct ProgressLine {
  std::optional<kr250::TransferMeter> meter;
  std::uint64_t status_lines = 0;
  kr250::MeterClock::time_point busy_since{};

  kr250::UploadProgress upload_progress(bool on) {
    if (!on) return {};
    return [this](std::uint64_t sent, std::uint64_t total) {
      const auto now = kr250::MeterClock::now();
      if (!meter) meter.emplace(total, now);
      if (auto line = meter->update(sent, now)) kr250::show_status_line(*line);
    };
  }

  std::function<void(kr250::DeviceWork)> busy_tick(bool on) {
    if (!on) return {};
    return [this](kr250::DeviceWork work) {
      const auto now = kr250::MeterClock::now();
      // The first tick after a status line comes about a second after the
      // command started (channel/channel.h).
      if (kr250::status_lines_printed() != status_lines) {
        status_lines = kr250::status_lines_printed();
        busy_since = now - std::chrono::seconds(1);
      }
      kr250::show_status_line(kr250::format_busy(work, now - busy_since));
    };
  }
};

int run(kr250::Request request) {
  using namespace kr250;
  // What the device holds as the run goes on, and whether it is failing.
  RunState run;
  try {
    if (request == Request::usage) {
      std::string text = usage_text();
      text.pop_back();  // print_line adds the last line feed
      check_printed(print_line(text), run);
      return EXIT_SUCCESS;
    }
    if (request == Request::version) {
      for (const std::string& line : version_lines()) check_printed(print_line(line), run);
      return EXIT_SUCCESS;
    }
    const bool progress_on = stderr_is_terminal() && progress_wanted(std::getenv("KR250_PROGRESS"));
    enable_status_line(progress_on);
    ProgressLine progress;
    // The settings choose the first line; settings that cannot be read get
    // the update's.
    auto loaded = load_settings();
    const bool check_only = loaded && loaded->check_only;
    check_printed(print_line(check_only ? "Starting Check..." : "Starting Update..."), run);
    // Nothing of this run is on the device yet.
    run.device = check_only ? DeviceState::checking : DeviceState::untouched;
    DeviceSettings settings = check_step(std::move(loaded), run);
    // The device cannot see a key's expiry (the unpack command sets its
    // clock back): the workstation's clock decides which keys it trusts.
    const std::vector<SigningKey> trusted = check_step(
        unexpired_signing_keys(signing_keys(),
                               std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())),
        run);
    // One run at a time per device, held until the process ends. A check
    // takes it too: while another run updates the device, that is the answer.
    const DeviceLock device_lock = check_step(lock_device(canonical_device_address(settings.device_address)), run);
    if (check_only) {
      check_device(settings, run);
      check_printed(print_line("Check passed!"), run);
      return EXIT_SUCCESS;
    }
    check_step(upload(settings, run, progress.upload_progress(progress_on)), run);
    update(settings, trusted, run, progress.busy_tick(progress_on));
    check_printed(print_line("Update finished!"), run);
    check_printed(print_line("Rebooting..."), run);
    return EXIT_SUCCESS;
  } catch (const RunAborted&) {
    return failure_exit_status;
  }
}

}  // namespace

int main(int argc, char** argv) {
  kr250::forbid_memory_dumps();
  std::set_new_handler(out_of_memory);
  kr250::init_console();
  return run(kr250::requested(std::span<const char* const>(argv + std::min(argc, 1), argv + argc)));
}
