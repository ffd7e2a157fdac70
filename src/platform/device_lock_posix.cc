#include "platform/device_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/os_error.h"

namespace kr250 {
namespace {

// The directory for lock files that every account shares (root's own, with
// the sticky bit: no one may remove or replace another's file there), else /tmp.
std::string lock_directory() {
  struct stat info{};
  if (stat("/run/lock", &info) == 0 && S_ISDIR(info.st_mode)) return "/run/lock";
  return "/tmp";
}

// An address names a device only within its network: the network namespace
// the process runs in ("net4026531840"), empty where /proc does not tell.
std::string network_name() {
  std::array<char, 64> link{};
  const ssize_t n = readlink("/proc/self/ns/net", link.data(), link.size() - 1);
  if (n <= 0) return {};
  std::string name;
  for (const char c : std::string_view(link.data(), static_cast<std::size_t>(n))) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) name.push_back(c);
  }
  return name;
}

std::unexpected<ErrorRecord> failed(const std::string& path, int error, LockTrouble trouble) {
  return std::unexpected(ErrorRecord(io_error_from_os(error), step::TakingLock{"lock file for the device, " + path, trouble}));
}

}  // namespace

void DeviceLockRelease::release(Native handle) { ::close(static_cast<int>(handle)); }

std::expected<DeviceLock, ErrorRecord> lock_device(std::string_view canonical) {
  const std::string directory = lock_directory();
  const std::string name = lock_name(canonical, network_name()) + ".lock";
  const std::string path = directory + "/" + name;
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return failed(path, errno, LockTrouble::no_directory);
  // Never through a link, never truncated, never written: a file another
  // account put there can neither redirect nor receive anything of a run as
  // root. An existing file is opened without O_CREAT, which the kernel's
  // protection of files in sticky directories would refuse for another
  // account's file.
  constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = ::openat(dir, name.c_str(), flags);
    if (fd >= 0 || errno != ENOENT) break;
    fd = ::openat(dir, name.c_str(), flags | O_CREAT | O_EXCL, 0644);
    // Readable by every account, whatever the umask, so that another
    // account's run can take the same lock.
    if (fd >= 0) fchmod(fd, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  const int open_error = errno;
  ::close(dir);
  if (fd < 0) {
    if (open_error == ELOOP) return failed(path, open_error, LockTrouble::symbolic_link);
    return failed(path, open_error, LockTrouble::not_opened);
  }
  DeviceLock lock(fd);
  struct stat info{};
  if (fstat(fd, &info) != 0) return failed(path, errno, LockTrouble::not_examined);
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
    return failed(path, EINVAL, LockTrouble::not_plain_file);
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(DeviceBusy{std::string(canonical), path});
    return failed(path, errno, LockTrouble::not_locked);
  }
  return lock;
}

}  // namespace kr250
