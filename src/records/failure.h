// ErrorRecord: the record of a failed step, one of the records the console
// names, each with its rendering.
#pragma once

#include <string>
#include <variant>

#include "records/connection_lost.h"
#include "records/host_key.h"
#include "records/io_error.h"
#include "records/local_refusal.h"
#include "records/remote_outcome.h"
#include "records/setting_error.h"
#include "records/ssh_error.h"

namespace kr250 {

using ErrorRecord = std::variant<SshError, IoError, HostKeyMismatch, SettingError, CommandFailed,
                                 ScpSinkError, ConnectionLost, DeviceBusy, PackageRefused, SigningKeysExpired>;

[[nodiscard]] std::string render(const ErrorRecord& record);

inline ErrorRecord to_record(ErrorRecord record) { return record; }
// A room's failure that brings more than its record (a hint, what it held):
// its record.
template <class Failure>
  requires requires(const Failure& f) { f.error; }
ErrorRecord to_record(const Failure& failure) {
  return to_record(failure.error);
}
template <class... Ts>
ErrorRecord to_record(std::variant<Ts...> alternatives) {
  return std::visit([](auto&& e) { return ErrorRecord(std::move(e)); }, std::move(alternatives));
}

}  // namespace kr250
