// What the device is sent: the two files the transfer leaves in /tmp, and
// the three command lines of the installation. The unpack command sets the
// device's clock, imports the key file, decrypts the package, and copies and
// unpacks the archive only once the device's own gpg has found a good
// signature by a key the program trusts.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "settings/signing_key.h"

namespace kr250 {

inline constexpr std::string_view remote_package_path = "/tmp/WebserverKR250.tar.gz.gpg";
inline constexpr std::string_view remote_key_path = "/tmp/pk.txt";
inline constexpr int upload_file_mode = 0644;

// The unpack command is unpack_command_for's.
inline constexpr std::string_view install_command =
    "cd /home/webserver/scripts; chmod +x *; ./0-Install.sh;";
inline constexpr std::string_view reboot_command = "reboot";

// The unpack command's exit status when the device's gpg ended with status 0
// but found no good signature by a trusted key (none of the command's steps
// ends with it).
inline constexpr int unsigned_package_exit_status = 3;

// The unpack command for the packages signed by one of `trusted` (a
// signer's fingerprint together with its primary's, as gpg's VALIDSIG line
// gives them), and with `allow_unsigned` also for a package that was
// decrypted and carries no signature at all.
//
// One shell line of steps joined by "&&", so that it ends with the status of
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
[[nodiscard]] std::string unpack_command_for(std::span<const SigningKey> trusted, bool allow_unsigned);

}  // namespace kr250
