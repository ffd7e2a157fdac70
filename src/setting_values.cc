/*
 * Parses the settings file's text line by line into a map from key to value, stopping at the first
 * bad line. Since a value may be the password, each path that replaces or drops one wipes the
 * string first, and error messages give a line number or a known key, never the line itself.
 */
#include "setting_values.h"

#include "known_settings.h"
#include "secret.h"

namespace kr250 {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

SettingValues& SettingValues::operator=(SettingValues&& other) noexcept {
  if (this != &other) {
    // Wiped before the map is replaced, because the map would free its old strings without
    // overwriting them. The self-check above keeps an object assigned to itself from losing its
    // values.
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
  // An empty value counts as not given here, while contains() still sees its key; so `password =`
  // reads as missing, yet a second password line is refused as a duplicate.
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
  // Wiped first, since a longer value may move to a new buffer and free the old one as it was.
  // `value` must therefore not point into the string being replaced.
  wipe(it->second);
  it->second.assign(value);
}

std::expected<SettingValues, SettingError> parse_settings_file(std::string_view text) {
  // Windows editors may start a UTF-8 file with a byte order mark.
  constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
  if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
  SettingValues values;
  int line_number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    // Without a final line break `end` is npos: `raw` took all the rest, and the empty view ends
    // the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Counted before blank lines and comments are skipped, so the number in an error matches what
    // an editor shows.
    ++line_number;
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    const std::string where = std::string(settings_file_name) + " line " + std::to_string(line_number);
    // The first equals sign splits the line, so a value may hold more of them: `password = a=b`
    // gives "a=b". A # after the key is likewise part of the value.
    const auto equals = line.find('=');
    // The line's text is not shown: it may hold the password.
    if (equals == std::string_view::npos) {
      return std::unexpected(SettingError{where, "is not of the form `key = value`"});
    }
    const std::string_view key = trim(line.substr(0, equals));
    if (find_setting(key) == nullptr) {
      return std::unexpected(SettingError{where, "names no known setting"});
    }
    if (values.contains(key)) {
      return std::unexpected(SettingError{std::string(key), "is given twice in " +
                                                                std::string(settings_file_name)});
    }
    values.set(key, trim(line.substr(equals + 1)));
  }
  return values;
}

}  // namespace kr250
