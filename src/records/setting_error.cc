/*
 * Collects setting problems in one optional record and renders it. The first problem fills the
 * record's own fields and later ones go to `also`, so the order of the calls is the order shown.
 */
#include "records/setting_error.h"

#include "records/render.h"

namespace kr250 {

void add_problem(std::optional<SettingError>& found, std::string setting, std::string problem) {
  if (!found) {
    found = SettingError{std::move(setting), std::move(problem), {}};
    return;
  }
  found->also.push_back({std::move(setting), std::move(problem)});
}

void add_problems(std::optional<SettingError>& found, SettingError more) {
  // The leading problem of `more` goes first, then its further ones, which keeps their order and
  // flattens them into one list.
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
      // A writer with an empty name yields " { setting: ..."; substr(1) drops that leading blank.
      list += RecordWriter("").text_field("setting", problem.setting).text_field("problem", problem.problem).finish().substr(1);
    }
    list += "]";
    record.raw_field("also", list);
  }
  return record.finish();
}

}  // namespace kr250
