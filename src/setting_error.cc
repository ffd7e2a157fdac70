#include "setting_error.h"

#include <algorithm>

#include "host_key.h"
#include "known_settings.h"
#include "render.h"

namespace kr250 {
namespace {

std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

void add_problem(std::optional<SettingError>& found, std::string setting, std::string problem) {
  if (!found) {
    found = SettingError{std::move(setting), std::move(problem), {}};
    return;
  }
  found->also.push_back({std::move(setting), std::move(problem)});
}

void add_problems(std::optional<SettingError>& found, SettingError more) {
  add_problem(found, std::move(more.setting), std::move(more.problem));
  for (auto& problem : more.also) add_problem(found, std::move(problem.setting), std::move(problem.problem));
}

std::string render(const SettingError& error) {
  RecordWriter record("SettingError");
  record.text_field("setting", error.setting).text_field("problem", error.problem);
  if (!error.also.empty()) {
    std::string list = "[";
    for (const auto& problem : error.also) {
      if (list.size() > 1) list += ", ";
      list += RecordWriter("").text_field("setting", problem.setting).text_field("problem", problem.problem).finish().substr(1);
    }
    list += "]";
    record.raw_field("also", list);
  }
  return record.finish();
}

std::string hint_for(const SettingError& error) {
  std::vector<const SettingProblem*> problems;
  const SettingProblem first{error.setting, error.problem};
  problems.push_back(&first);
  for (const auto& problem : error.also) problems.push_back(&problem);

  std::vector<std::string> keys;
  std::vector<std::string> variables;
  bool file_refused = false;
  bool file_lines = false;
  for (const SettingProblem* problem : problems) {
    if (problem->setting == settings_file_name) {
      file_refused = true;
    } else if (const KnownSetting* known = find_setting(problem->setting)) {
      if (std::find(keys.begin(), keys.end(), known->key) == keys.end()) {
        keys.emplace_back(known->key);
        variables.emplace_back(known->env);
      }
    } else {
      file_lines = true;
    }
  }

  std::vector<std::string> parts;
  if (!keys.empty()) {
    const bool several = keys.size() > 1;
    std::string part = "give " + listed(keys) + " either as the environment variable" + (several ? "s " : " ") +
                       listed(variables) + " or as " + (several ? "lines" : "a line") + " `" +
                       (several ? std::string("key") : keys.front()) + " = ...` in " + std::string(settings_file_name) +
                       " in the working directory";
    if (std::find(keys.begin(), keys.end(), "host_key_sha256") != keys.end()) {
      // The program takes an ECDSA key when the device has one.
      part += "; read the digest of the device's ECDSA host key (else its Ed25519 key) " +
              how_to_read_host_key_digest("ecdsa-sha2-nistp256");
    }
    parts.push_back(std::move(part));
  }
  if (file_lines) {
    std::vector<std::string> known;
    for (const auto& setting : known_settings) known.emplace_back(setting.key);
    parts.push_back("fix " + std::string(settings_file_name) + ": each line is `key = value` or a # comment, with the keys " +
                    listed(known) + "; the environment variables KR250_... override it");
  }
  if (file_refused) {
    parts.push_back(
        "the settings file decides which device gets the password and which host key is trusted: only its owner "
        "may change it, and only its owner may read it when it holds the password");
  }
  std::string hint;
  for (const auto& part : parts) {
    if (!hint.empty()) hint += "; and ";
    hint += part;
  }
  return hint;
}

}  // namespace kr250
