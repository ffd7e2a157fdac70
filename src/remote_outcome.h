// Records of what the device reports about the work it was given: an SCP
// sink that did not store a file, a command that did not succeed.
#pragma once

#include <cstdint>
#include <string>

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
};

[[nodiscard]] std::string render(const ScpSinkError& error);
[[nodiscard]] std::string hint_for(const ScpSinkError& error);
[[nodiscard]] std::string render(const CommandFailed& error);
[[nodiscard]] std::string hint_for(const CommandFailed& error);

}  // namespace kr250
