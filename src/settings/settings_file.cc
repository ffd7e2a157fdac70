#include "settings/settings_file.h"

#include <cstdio>

namespace kr250 {
namespace {

// More than any settings file needs; a larger one is a mistake.
constexpr std::size_t max_settings_file_size = 64 * 1024;

std::string joined(bool group, bool others) {
  if (group && others) return "group and others";
  if (group) return "group";
  if (others) return "others";
  return {};
}

}  // namespace

std::optional<SettingError> refusal_of_settings_file(const SettingsFileAccess& access,
                                                     bool holds_password) {
  const std::string file(settings_file_name);
  if (!access.foreign_owner.empty()) {
    return SettingError{file, "belongs to another user (" + access.foreign_owner +
                                  "), who decides where the password goes; " + access.fix_owner};
  }
  if (!access.writers.empty()) {
    return SettingError{file, "can be changed by " + access.writers + " (" + access.described +
                                  "), who could send the password to another device; " +
                                  access.fix_writers};
  }
  if (holds_password && !access.readers.empty()) {
    return SettingError{file, "holds the password but is accessible by " + access.readers + " (" +
                                  access.described + "); " + access.fix_readers};
  }
  return std::nullopt;
}

SettingsFileAccess access_from_mode(std::uint32_t mode, std::uint32_t owner,
                                    std::uint32_t running_user) {
  const std::string file(settings_file_name);
  char octal[16];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  SettingsFileAccess access;
  if (owner != running_user && owner != 0) access.foreign_owner = "uid " + std::to_string(owner);
  access.writers = joined((mode & 020) != 0, (mode & 002) != 0);
  access.readers = joined((mode & 070) != 0, (mode & 007) != 0);
  access.described = "mode " + std::string(octal);
  access.fix_owner = "use a copy of your own (`cp " + file + " mine && mv mine " + file + "`)";
  access.fix_writers = "run `chmod go-w " + file + "`";
  access.fix_readers = "run `chmod 600 " + file + "`";
  return access;
}

std::optional<std::string> directory_problem(std::uint32_t mode, std::uint32_t owner,
                                            std::uint32_t running_user) {
  char octal[16];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  const bool sticky = (mode & 01000) != 0;
  const std::string writers = sticky ? std::string() : joined((mode & 020) != 0, (mode & 002) != 0);
  if (!writers.empty()) return writers + " may change it (mode " + octal + ")";
  if (owner != running_user && owner != 0) return "it belongs to another user (uid " + std::to_string(owner) + ")";
  return std::nullopt;
}

std::expected<std::optional<SettingsFile>, SettingError> read_settings_file() {
  const std::string file_name(settings_file_name);
  const auto problem = [&](std::string_view what, const IoError& error) {
    return std::unexpected(SettingError{file_name, std::string(what) + " (" + render_short(error) + ")"});
  };
  auto file = open_read_only(file_name);
  if (!file && file.error().kind() == ErrorKind::not_found) return std::nullopt;
  if (!file) return problem("could not be opened for reading", file.error());
  auto access = access_of(*file);
  if (!access) return problem("could not be examined", access.error());
  // Checked before the read: the text of a file that may not be used is
  // never looked at.
  if (auto refused = refusal_of_settings_file(*access, false)) return std::unexpected(*std::move(refused));
  auto by_directory = refusal_of_settings_directories(file_name);
  if (!by_directory) return problem("could not be examined", by_directory.error());
  if (*by_directory) return std::unexpected(**std::move(by_directory));
  auto bytes = read_to_end(*file, max_settings_file_size);
  if (!bytes) return problem("could not be read", bytes.error());
  SettingsFile read{Secret(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())),
                    *std::move(access)};
  wipe(bytes->data(), bytes->size());
  return read;
}

}  // namespace kr250
