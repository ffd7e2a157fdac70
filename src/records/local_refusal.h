// Records of the refusals to update a device that another run holds, or
// that no signing key could vouch for: the workstation's own, before
// anything is sent, and the device's guard, before anything runs there.
#pragma once

#include <string>

namespace kr250 {

// Another run holds the device: a run on this workstation its lock, or a
// run from anywhere the device's guard.
struct DeviceBusy {
  std::string address;  // the device's address in its canonical form
  std::string lock;     // where the lock is: its file, its mutex's name, or the device's guard and what it told
};

// Every signing key of the key file has expired by the workstation's clock:
// the device, whose clock the unpack command sets back, cannot tell, so the
// program refuses before it sends anything.
struct SigningKeysExpired {
  std::string keys;     // the primary keys' fingerprints, separated by blanks
  std::string expired;  // the day the last of them expired, "2026-06-01" (UTC)
};

[[nodiscard]] std::string render(const DeviceBusy& busy);
[[nodiscard]] std::string render(const SigningKeysExpired& error);

}  // namespace kr250
