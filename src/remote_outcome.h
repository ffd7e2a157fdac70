// Records of what the device reports about the work it was given (an SCP
// sink that did not store a file, a command that did not succeed), and the
// rules that turn how a command ended into a verdict.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kr250 {

// The device's scp answered the end of a file with an error status.
struct ScpSinkError {
  std::string path;     // the file on the device
  std::int32_t status;  // 1 (warning) or 2 (fatal), or -1: no answer at all
  std::string message;  // the sink's message line
};

// A command on the device did not end with exit status 0, or how it ended
// could not be learnt.
struct CommandFailed {
  std::string command;       // "unpack command", "install command", "reboot command"
  std::string outcome;       // "exit status 3", "killed by signal KILL", ...
  std::string stderr_tail;   // the last lines the command wrote to standard error
  // The device closed the channel without telling how the command ended, so
  // the command may still be running there; not shown, it chooses the hint.
  bool end_unknown = false;
};

// How a command's process ended, as its channel's requests told: each is
// empty when the device sent no such request.
struct ProcessEnd {
  std::optional<int> exit_status;
  std::optional<std::string> exit_signal;  // the signal's name, "KILL" say
};

// The verdict on the unpack or install command (`command` names it) once
// the device closed its channel with the connection up: only an exit status
// of 0 is success; a signal, another status, or neither (the device's SSH
// server closed the channel while the command ran) fails it.
[[nodiscard]] std::expected<void, CommandFailed> command_verdict(std::string_view command, const ProcessEnd& end,
                                                                 std::string stderr_tail);

// The verdict on the reboot command once the device closed its channel with
// the connection up: a device that ended it by a signal or without an exit
// status is going down; an exit status of its own other than 0 means the
// command failed and the device did not reboot.
[[nodiscard]] std::expected<void, CommandFailed> reboot_verdict(const ProcessEnd& end, std::string stderr_tail);

[[nodiscard]] std::string render(const ScpSinkError& error);
[[nodiscard]] std::string hint_for(const ScpSinkError& error);
[[nodiscard]] std::string render(const CommandFailed& error);
[[nodiscard]] std::string hint_for(const CommandFailed& error);

}  // namespace kr250
