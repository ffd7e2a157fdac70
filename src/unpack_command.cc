#include "unpack_command.h"

#include <string_view>

#include "upload.h"

namespace kr250 {
namespace {

constexpr std::string_view archive_path = "/tmp/WebserverKR250.tar.gz";
constexpr std::string_view install_dir = "/home/";

// A shell word in single quotes (none of the texts quoted here holds one).
std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

std::string status_line(std::string_view keyword) { return "[GNUPG:] " + std::string(keyword); }

// The loop over gpg's status lines, run on the device: it prints each line
// and keeps in v whether a signature was good and by a trusted key (g: the
// signature under way has a GOODSIG line), and with `allow_unsigned` in u
// whether any signature was seen and in d whether the package was
// decrypted. It ends with the verdict on gpg's status r: gpg's own status
// when gpg failed, unsigned_package_exit_status when no signature counts.
std::string status_check(std::span<const SigningKey> trusted, bool allow_unsigned) {
  const std::string seen = allow_unsigned ? " u=u" : "";
  std::string trusted_patterns;
  for (const SigningKey& key : trusted) {
    if (!trusted_patterns.empty()) trusted_patterns += '|';
    trusted_patterns += quoted(status_line("VALIDSIG ") + std::string(key.signer) + " ") + "*" +
                        quoted(" " + std::string(key.primary));
  }
  std::string cases = quoted(status_line("NEWSIG")) + "|" + quoted(status_line("NEWSIG ")) + "*) g=" + seen + ";; " +
                      quoted(status_line("GOODSIG ")) + "*) g=1;; " +
                      trusted_patterns + ") case $g in 1) v=1;; esac;; " +
                      // Every other signature line ends the good one under way.
                      quoted(status_line("")) + "*SIG' '*) g=" + seen + ";; ";
  if (allow_unsigned) cases += quoted(status_line("DECRYPTION_OKAY")) + ") d=d;; ";
  const std::string verdict = allow_unsigned ? "case $r:$v$u$d in 0:1*|0:d) ;; " : "case $r:$v in 0:1) ;; ";
  const std::string start = allow_unsigned ? "v=; g=; u=; d=; " : "v=; g=; ";
  return "printf '%s\\n' \"$s\" | { " + start + "while IFS= read -r l; do printf '%s\\n' \"$l\"; case $l in " +
         cases + "esac; done; " + verdict + "0:*) exit " + std::to_string(unsigned_package_exit_status) +
         ";; *) exit $r;; esac; }";
}

}  // namespace

std::string unpack_command_for(std::span<const SigningKey> trusted, bool allow_unsigned) {
  const std::string archive(archive_path);
  const std::string clock = "date --set=2023-12-05";
  const std::string import = "gpg --ignore-time-conflict --import " + std::string(remote_key_path);
  // gpg writes its status lines to descriptor 3, which the shell keeps in s;
  // the archive goes to its file.
  const std::string decrypt = "s=$(gpg --ignore-time-conflict --status-fd 3 -d " + std::string(remote_package_path) +
                              " 3>&1 >" + archive + "); r=$?";
  const std::string copy = "cp " + archive + " " + std::string(install_dir);
  const std::string unpack = "cd " + std::string(install_dir) + " && tar -xzf " + std::string(install_dir) +
                             "WebserverKR250.tar.gz";
  return clock + " && " + import + " && " + decrypt + "; " + status_check(trusted, allow_unsigned) + " && " + copy +
         " && " + unpack;
}

}  // namespace kr250
