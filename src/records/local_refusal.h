// Records of the workstation's own refusals to start a run, before anything
// is sent: another run holds the device, or every signing key has expired.
#pragma once

#include <string>

namespace kr250 {

// Another run on this workstation holds the lock on the device.
struct DeviceBusy {
  std::string address;  // the device's address in its canonical form
  std::string lock;     // where the lock is: its file, or its mutex's name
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
