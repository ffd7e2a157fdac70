/*
 * Judges the file already open, through its descriptor and not its path, against the effective
 * user.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "settings_file.h"

namespace kr250 {

std::expected<SettingsFileAccess, IoError> access_of(const LocalFile& file) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return std::unexpected(last_os_error());
  return access_from_mode(info.st_mode, info.st_uid, ::geteuid());
}

}  // namespace kr250
