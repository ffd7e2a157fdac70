// SettingError: the settings' problems, every one of them found in one run:
// a setting that is missing or malformed, a line of the settings file, or a
// settings file that may not be used. It never carries the password.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kr250 {

struct SettingProblem {
  std::string setting;  // the setting's key, the file's name, or a line of the file
  std::string problem;
};

struct SettingError {
  std::string setting;  // the first problem's
  std::string problem;
  std::vector<SettingProblem> also = {};  // every further problem, in the order found
};

// Adds a problem to `found`: the first makes the record, later ones join it.
void add_problem(std::optional<SettingError>& found, std::string setting, std::string problem);
// Adds every problem of `more` to `found`.
void add_problems(std::optional<SettingError>& found, SettingError more);

// One line: `SettingError { setting: "...", problem: "..." }`, with `also:
// [{ setting: ..., problem: ... }, ...]` when there are further problems.
[[nodiscard]] std::string render(const SettingError& error);

}  // namespace kr250
