// The transfer phase: the release package and the signing key file are
// pushed to the device by SCP.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "records/failure.h"
#include "run/check_step.h"
#include "settings/settings.h"

namespace kr250 {

inline constexpr std::string_view local_package_path = "./WebserverKR250.tar.gz.gpg";

// Told the package's bytes sent so far, after each write the device
// accepted, and the package's whole size.
using UploadProgress = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// Reads the package whole, opens a device session, uploads the package and
// the key file, prints "20% done" (at the handshake) and "40% done", closes
// both uploads, releases everything and tells `run` that the device holds
// the package. Returns the error of opening the package file
// (step::OpeningPackage), the one failure the caller reports; every other
// failure ends the run from inside. `progress` may be empty.
//
// Budgets: each SCP answer and each channel's opening and ending within the
// response time-out; the files' data by the stall rule (write_stream).
[[nodiscard]] std::expected<void, ErrorRecord> upload(const DeviceSettings& settings, RunState& run,
                                                      const UploadProgress& progress = {});

}  // namespace kr250
