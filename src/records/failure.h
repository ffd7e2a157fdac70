// ErrorRecord: the one record of a failed step that every layer below the
// phases hands up. It holds one of the records the console names, with its
// rendering, and where the hint needs more than the record tells, the step
// that failed (never shown).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "records/connection_lost.h"
#include "records/host_key.h"
#include "records/io_error.h"
#include "records/local_refusal.h"
#include "records/remote_outcome.h"
#include "records/setting_error.h"
#include "records/ssh_error.h"

namespace kr250 {

// What this build of libssh2 can take, each a comma-separated list.
struct SupportedAlgorithms {
  std::string host_keys;
  std::string key_exchanges;
  std::string ciphers;
  std::string macs;
};

// Why the workstation's lock on a device could not be taken.
enum class LockTrouble {
  no_directory,    // the lock file's directory cannot be opened
  symbolic_link,   // the lock file is a symbolic link
  not_opened,      // the lock file cannot be opened
  not_examined,    // the lock file cannot be examined
  not_plain_file,  // the lock file is another kind of file, or a hard link
  not_locked,      // the lock file cannot be locked
  not_made,        // the lock's mutex cannot be made or opened
  not_taken,       // the lock's mutex cannot be taken
};

// The steps whose failure the hint tells more of than the record does, and
// what the hint needs to know of each.
namespace step {

// Opening the release package in the working directory.
struct OpeningPackage {};

// Taking the workstation's lock on the device.
struct TakingLock {
  std::string lock;  // "lock file for the device, /run/lock/...", "lock for the device, the mutex ..."
  LockTrouble trouble;
};

// Connecting to the device.
struct Connecting {
  std::string address;  // device_address as the settings give it
  std::uint16_t port = 22;
  std::chrono::seconds timeout{0};          // each attempt's
  bool looked_up = false;                   // the address is a name, which the resolver was asked for
  std::vector<std::string> addresses = {};  // what the look-up gave, in the order tried
};

// The SSH handshake.
struct Handshaking {
  SupportedAlgorithms supported;
};

// The password login.
struct LoggingIn {
  bool quoted_password = false;  // the password setting begins and ends with the same quote
};

// Opening a session channel.
struct OpeningChannel {};

// Ending a channel that carries no command, or an upload.
struct ClosingChannel {};

// Closing a command's channel once the command succeeded.
struct ClosingCommand {};

}  // namespace step

using FailedStep = std::variant<std::monostate, step::OpeningPackage, step::TakingLock, step::Connecting,
                                step::Handshaking, step::LoggingIn, step::OpeningChannel, step::ClosingChannel,
                                step::ClosingCommand>;

struct ErrorRecord {
  using Record = std::variant<SshError, IoError, HostKeyMismatch, SettingError, CommandFailed, ScpSinkError,
                              ConnectionLost, DeviceBusy, PackageRefused, SigningKeysExpired>;

  // Any of the records, as the failure of `step` (none: no step of note).
  template <class R>
    requires std::constructible_from<Record, R&&>
  ErrorRecord(R&& what, FailedStep where = {}) : record(std::forward<R>(what)), step(std::move(where)) {}

  // The record of type R, or nullptr.
  template <class R>
  [[nodiscard]] const R* get() const {
    return std::get_if<R>(&record);
  }
  // libssh2's code of an SshError; 0 for any other record.
  [[nodiscard]] int ssh_code() const;
  // Whether the step ran out of time (an IoError of kind timed-out).
  [[nodiscard]] bool timed_out() const;
  // The record's own text, for a record that quotes it: an SshError's
  // message, an IoError's short form, else the whole rendering.
  [[nodiscard]] std::string message() const;

  Record record;
  FailedStep step;
};

[[nodiscard]] std::string render(const ErrorRecord& error);

// `error` as the failure of `step`.
[[nodiscard]] inline ErrorRecord failed_at(ErrorRecord error, FailedStep step) {
  error.step = std::move(step);
  return error;
}

}  // namespace kr250
