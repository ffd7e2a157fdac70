#include "platform/device_lock.h"

#include <windows.h>

#include "platform/os_error.h"

namespace kr250 {

void DeviceLockRelease::release(Native handle) {
  const auto mutex = reinterpret_cast<HANDLE>(handle);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

std::expected<DeviceLock, ErrorRecord> lock_device(std::string_view canonical) {
  // A mutex in the global namespace is seen by every session of the
  // workstation; Windows releases it (abandoned) when its owner ends.
  std::string name = "Global\\";
  name += lock_name(canonical, {});
  const std::wstring wide(name.begin(), name.end());  // lock_name is ASCII
  HANDLE mutex = CreateMutexW(nullptr, FALSE, wide.c_str());
  if (mutex == nullptr) {
    return std::unexpected(ErrorRecord(last_os_error(), step::TakingLock{"lock for the device, the mutex " + name,
                                                                         LockTrouble::not_made}));
  }
  switch (WaitForSingleObject(mutex, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its last owner ended without releasing it
      return DeviceLock(reinterpret_cast<DeviceLockRelease::Native>(mutex));
    case WAIT_TIMEOUT:
      CloseHandle(mutex);
      return std::unexpected(DeviceBusy{std::string(canonical), name});
    default: {
      ErrorRecord failure(last_os_error(), step::TakingLock{"lock for the device, the mutex " + name, LockTrouble::not_taken});
      CloseHandle(mutex);
      return std::unexpected(std::move(failure));
    }
  }
}

}  // namespace kr250
