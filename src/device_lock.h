// The workstation's lock on a device: one run at a time per device address,
// so that a second run (a double click, a second operator, a device listed
// twice) is refused before it sends anything, instead of having the first
// run's reboot cut its install.
//
// The lock is the operating system's (POSIX: flock on a file in /run/lock;
// Windows: a named mutex), so it is released when the process ends, however
// it ends: a crash or SIGKILL leaves no lock behind.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "io_error.h"
#include "unique_handle.h"

namespace kr250 {

// Another run on this workstation holds the lock on the device.
struct DeviceBusy {
  std::string address;  // the device's address in its canonical form
  std::string lock;     // where the lock is: its file, or its mutex's name
};

[[nodiscard]] std::string render(const DeviceBusy& busy);
[[nodiscard]] std::string hint_for(const DeviceBusy& busy);

struct DeviceLockRelease {
#ifdef _WIN32
  using Native = void*;  // HANDLE of the mutex
  static constexpr Native invalid = nullptr;
#else
  using Native = int;  // the lock file, held with flock
  static constexpr Native invalid = -1;
#endif
  static void release(Native handle);
};

// Held from lock_device until it is released, or the process ends.
class DeviceLock : public UniqueHandle<DeviceLockRelease> {
 public:
  using UniqueHandle::UniqueHandle;
};

struct LockFailure {
  std::variant<DeviceBusy, IoError> error;
  std::string hint;  // for an IoError: which lock could not be taken
};

// Takes the lock on the device at `device_address` (a setting without
// problems) without waiting: DeviceBusy when another process holds it.
[[nodiscard]] std::expected<DeviceLock, LockFailure> lock_device(std::string_view device_address);

// The name of the lock of the device whose canonical address is `canonical`
// within `network`, a name of the network the workstation reaches it on
// (empty for none): "kr250-update.192.168.1.20", with every character but
// lower-case letters, digits, dots and hyphens written as _XX (its hex
// code), so that the name is a file name on every platform.
[[nodiscard]] std::string lock_name(std::string_view canonical, std::string_view network);

}  // namespace kr250
