#include "settings/setting_values.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/secret.h"
#include "settings/known_settings.h"

namespace kr250 {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Levenshtein distance, with a swap of two neighbours counted as one edit.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// Text that looks like a key: a key is shown, other text is not (it may be
// part of the password).
bool looks_like_key(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string unknown_key_problem(std::string_view key) {
  if (!looks_like_key(key)) return "names no known setting";
  std::string problem = "`";
  problem.append(key).append("` is no known setting");
  if (const auto meant = likely_setting(key)) problem.append("; did you mean `").append(*meant).append("`?");
  return problem;
}

}  // namespace

SettingValues& SettingValues::operator=(SettingValues&& other) noexcept {
  if (this != &other) {
    for (auto& entry : values_) wipe(entry.second);
    values_ = std::move(other.values_);
  }
  return *this;
}

SettingValues::~SettingValues() {
  for (auto& entry : values_) wipe(entry.second);
}

const std::string* SettingValues::find(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return nullptr;
  return &it->second;
}

void SettingValues::set(std::string_view key, std::string_view value) {
  const auto it = values_.find(key);
  if (it == values_.end()) {
    // Made in place, so no temporary copy of the value is left behind.
    values_.try_emplace(std::string(key), value);
    return;
  }
  wipe(it->second);
  it->second.assign(value);
}

std::optional<std::string_view> likely_setting(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower.starts_with("kr250_")) lower.erase(0, 6);
  for (char& c : lower) c = c == '-' ? '_' : c;
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (const auto& known : known_settings) {
    const std::size_t distance = edit_distance(lower, known.key);
    // A slip of a few letters, not another word.
    if (distance > std::max<std::size_t>(2, known.key.size() / 5)) continue;
    if (!best || distance < best_distance) {
      best = known.key;
      best_distance = distance;
    }
  }
  return best;
}

SettingsFileValues parse_settings_file(std::string_view text) {
  // Windows editors may start a UTF-8 file with a byte order mark.
  constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
  if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
  SettingsFileValues file;
  int line_number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++line_number;
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    std::string where = std::string(settings_file_name) + " line " + std::to_string(line_number);
    const auto equals = line.find('=');
    // The line's text is not shown: it may hold the password.
    if (equals == std::string_view::npos) {
      add_problem(file.problems, std::move(where), "is not of the form `key = value`");
      continue;
    }
    const std::string_view key = trim(line.substr(0, equals));
    if (find_setting(key) == nullptr) {
      add_problem(file.problems, std::move(where), unknown_key_problem(key));
      continue;
    }
    if (file.values.contains(key)) {
      add_problem(file.problems, std::string(key), "is given twice in " + std::string(settings_file_name));
      continue;
    }
    file.values.set(key, trim(line.substr(equals + 1)));
  }
  return file;
}

void overlay_environment(SettingValues& values, const EnvLookup& lookup, const EnvRemoval& remove) {
  for (const auto& known : known_settings) {
    auto value = lookup(known.env);
    if (!value) continue;
    // An empty variable counts as not set, so the file's value stands.
    if (!value->empty()) values.set(known.key, *value);
    wipe(*value);
    if (known.secret) remove(known.env);
  }
}

std::optional<std::string> process_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Made in place and returned as it is, so no temporary copy is left behind.
  std::optional<std::string> copy(std::in_place, value);
  return copy;
}

}  // namespace kr250
