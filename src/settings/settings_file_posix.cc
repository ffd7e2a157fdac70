#include "settings/settings_file.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "platform/os_error.h"

namespace kr250 {
namespace {

// The directory part of `path`: "." for a name without one.
std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::expected<std::string, IoError> resolved(const std::string& path) {
  const std::unique_ptr<char, decltype(&free)> full(realpath(path.c_str(), nullptr), &free);
  if (!full) return std::unexpected(last_os_error());
  return std::string(full.get());
}

// The refusal for the directory `directory`, or nullopt; `relation` says how
// the file depends on it ("is in", "leads to a file in").
std::expected<std::optional<SettingError>, IoError> refusal_for(const std::string& directory,
                                                                std::string_view relation) {
  auto path = resolved(directory);
  if (!path) return std::unexpected(std::move(path.error()));
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0) return std::unexpected(last_os_error());
  const auto problem = directory_problem(info.st_mode, info.st_uid, ::geteuid());
  if (!problem) return std::nullopt;
  return SettingError{std::string(settings_file_name),
                      std::string(relation) + " the directory " + *path + ", and " + *problem +
                          ": another account could replace the file or put a link in its place; keep it in "
                          "a directory that only you (or root) may change"};
}

}  // namespace

std::expected<SettingsFileAccess, IoError> access_of(const LocalFile& file) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return std::unexpected(last_os_error());
  return access_from_mode(info.st_mode, info.st_uid, ::geteuid());
}

std::expected<std::optional<SettingError>, IoError> refusal_of_settings_directories(std::string_view name) {
  const std::string file(name);
  auto holder = refusal_for(directory_of(file), "is in");
  if (!holder || *holder) return holder;
  struct stat link {};
  if (::lstat(file.c_str(), &link) != 0) return std::unexpected(last_os_error());
  if (!S_ISLNK(link.st_mode)) return std::nullopt;
  auto target = resolved(file);
  if (!target) return std::unexpected(std::move(target.error()));
  return refusal_for(directory_of(*target), "leads to a file in");
}

}  // namespace kr250
