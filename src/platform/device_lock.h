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

#include "base/unique_handle.h"
#include "records/failure.h"

namespace kr250 {

// The lock file held with flock (POSIX), or the mutex's HANDLE (Windows),
// which is never -1.
struct DeviceLockRelease {
  using Native = std::intptr_t;
  static constexpr Native invalid = -1;
  static void release(Native handle);
};

// Held from lock_device until it is released, or the process ends.
class DeviceLock : public UniqueHandle<DeviceLockRelease> {
 public:
  using UniqueHandle::UniqueHandle;
};

// Takes the lock on the device whose canonical address is `canonical`
// without waiting: DeviceBusy when another process holds it; an IoError, as
// step::TakingLock, when the lock could not be taken.
[[nodiscard]] std::expected<DeviceLock, ErrorRecord> lock_device(std::string_view canonical);

// The name of the lock of the device whose canonical address is `canonical`
// within `network`, a name of the network the workstation reaches it on
// (empty for none): "kr250-update.192.168.1.20", with every character but
// lower-case letters, digits, dots and hyphens written as _XX (its hex
// code), so that the name is a file name on every platform.
[[nodiscard]] std::string lock_name(std::string_view canonical, std::string_view network);

}  // namespace kr250
