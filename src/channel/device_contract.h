// What the device is sent: the two files the transfer leaves in /tmp, and
// the three command lines of the installation. The unpack command takes the
// device's guard against a second run, sets the device's clock, imports the
// key file, decrypts the package, and copies and unpacks the archive only
// once the device's own gpg has found a good signature by a key the program
// trusts.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "settings/signing_key.h"

namespace kr250 {

inline constexpr std::string_view remote_package_path = "/tmp/WebserverKR250.tar.gz.gpg";
inline constexpr std::string_view remote_key_path = "/tmp/pk.txt";
inline constexpr int upload_file_mode = 0644;

// The device's guard against two runs at once: one line, "BOOT_ID EXPIRY
// TAKEN ADDRESS", the boot id of the device when the unpack command took it,
// the device's uptime in whole seconds at which it expires and at which it
// was taken, and the taking run's address as the device's SSH server saw it
// (empty when the shell was not told). Uptime, unlike the clock, does not
// move when the unpack command sets the clock; a power cut changes the boot
// id and empties /tmp, so a guard never holds a device for longer than the
// run that took it could.
inline constexpr std::string_view device_guard_path = "/tmp/kr250-update.guard";

// The install script's own steps, run in /home/webserver/scripts.
inline constexpr std::string_view install_steps = "cd /home/webserver/scripts; chmod +x *; ./0-Install.sh;";
// The install steps, and on their failure the guard emptied and their exit
// status kept: a failed install frees the device, a good one is followed by
// the reboot, which empties /tmp. The unpack command is unpack_command_for's.
inline constexpr std::string_view install_command =
    "{ cd /home/webserver/scripts; chmod +x *; ./0-Install.sh; } || "
    "{ s=$?; printf '' >| /tmp/kr250-update.guard; exit $s; }";
static_assert(install_command.substr(2, install_steps.size()) == install_steps);
static_assert(install_command.find(device_guard_path) != std::string_view::npos);
inline constexpr std::string_view reboot_command = "reboot";

// The unpack command's exit status when the device's gpg ended with status 0
// but found no good signature by a trusted key (none of the command's steps
// ends with it).
inline constexpr int unsigned_package_exit_status = 3;

// The unpack command's exit status when another run's guard holds the
// device; its standard error then holds one line that begins with
// device_busy_marker and goes on with when the guard was taken, by whom, and
// when it expires, and nothing else ran.
inline constexpr int device_busy_exit_status = 75;
inline constexpr std::string_view device_busy_marker = "kr250-update: another update holds this device: ";

// How long after the unpack command starts a run can still be at work on
// the device: the unpack and the install command each within the install
// time-out, and the install's and the reboot's channels, and the device's
// late answers, each within the response time-out.
[[nodiscard]] std::chrono::seconds guard_hold(std::chrono::seconds install_timeout,
                                              std::chrono::seconds response_timeout);

// The unpack command for the packages signed by one of `trusted` (a
// signer's fingerprint together with its primary's, as gpg's VALIDSIG line
// gives them), and with `allow_unsigned` also for a package that was
// decrypted and carries no signature at all.
//
// It takes the device's guard first, for `hold` from its start: a guard of
// the same boot whose expiry lies ahead ends it at once with
// device_busy_exit_status, before the clock is set; any other content (none,
// empty, another boot's, expired, malformed) is overwritten, and where /proc
// cannot be read the command goes on without a guard. Every value is checked
// before the shell's arithmetic, which would end the shell on a malformed
// one. A failure of any later step empties the guard it took.
//
// Then one shell line of steps joined by "&&", so that it ends with the status of
// the first step that failed and runs nothing after it. Its standard output
// is the clock's line that date prints, then gpg's status lines as gpg wrote
// them, one a line (GpgStatusReader reads them). The copy and the unpacking
// run only when gpg ended with status 0 and one signature, opened by a
// NEWSIG line, has a GOODSIG line and then a VALIDSIG line that ends with a
// trusted signer and primary fingerprint: gpg gives VALIDSIG for a good
// signature by an expired or a revoked key as well (after EXPKEYSIG or
// REVKEYSIG). The lines are judged one at a time because gpg's status text
// holds text of the package's choosing (user IDs, notations, the archive's
// file name) but never a line break: a line that begins with "[GNUPG:]
// VALIDSIG " is gpg's own. The clock is set back before the import, so
// gpg's import and decryption both ignore that a key or a signature seems
// to come from the future (--ignore-time-conflict); a key's expiry is the
// workstation's to judge (unexpired_signing_keys).
[[nodiscard]] std::string unpack_command_for(std::span<const SigningKey> trusted, bool allow_unsigned,
                                             std::chrono::seconds hold);

}  // namespace kr250
