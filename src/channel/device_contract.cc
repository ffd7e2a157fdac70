#include "channel/device_contract.h"

#include <initializer_list>

namespace kr250 {
namespace {

constexpr std::string_view archive_path = "/tmp/WebserverKR250.tar.gz";
constexpr std::string_view install_dir = "/home/";

// The texts joined, in order.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text += part;
  return text;
}

// A shell word in single quotes (none of the texts quoted here holds one).
std::string quoted(std::string_view text) { return joined({"'", text, "'"}); }

// A case pattern for status lines that begin with `keyword` (and, with
// `more`, go on).
std::string status_line(std::string_view keyword, bool more = false) {
  return joined({quoted(joined({"[GNUPG:] ", keyword})), more ? "*" : ""});
}

// The loop over gpg's status lines, run on the device: it prints each line
// and keeps in v whether a signature was good and by a trusted key (g: the
// signature under way has a GOODSIG line), and with `allow_unsigned` in u
// whether any signature was seen and in d whether the package was
// decrypted. It ends with the verdict on gpg's status r: gpg's own status
// when gpg failed, unsigned_package_exit_status when no signature counts.
std::string status_check(std::span<const SigningKey> trusted, bool allow_unsigned) {
  const std::string_view seen = allow_unsigned ? " u=u" : "";
  std::string trusted_patterns;
  for (const SigningKey& key : trusted) {
    if (!trusted_patterns.empty()) trusted_patterns += '|';
    trusted_patterns += joined({status_line(joined({"VALIDSIG ", key.signer, " "}), true),
                                quoted(joined({" ", key.primary}))});
  }
  std::string cases = joined({status_line("NEWSIG"), "|", status_line("NEWSIG ", true), ") g=", seen, ";; ",
                              status_line("GOODSIG ", true), ") g=1;; ",
                              trusted_patterns, ") case $g in 1) v=1;; esac;; ",
                              // Every other signature line ends the good one under way.
                              status_line("", true), "SIG' '*) g=", seen, ";; "});
  if (allow_unsigned) cases += joined({status_line("DECRYPTION_OKAY"), ") d=d;; "});
  const std::string exit_refused = std::to_string(unsigned_package_exit_status);
  return joined({"printf '%s\\n' \"$s\" | { ", allow_unsigned ? "v=; g=; u=; d=; " : "v=; g=; ",
                 "while IFS= read -r l; do printf '%s\\n' \"$l\"; case $l in ", cases, "esac; done; ",
                 allow_unsigned ? "case $r:$v$u$d in 0:1*|0:d) ;; " : "case $r:$v in 0:1) ;; ", "0:*) exit ",
                 exit_refused, ";; *) exit $r;; esac; }"});
}

}  // namespace

std::string unpack_command_for(std::span<const SigningKey> trusted, bool allow_unsigned) {
  const std::string clock = "date --set=2023-12-05";
  const std::string import = joined({"gpg --ignore-time-conflict --import ", remote_key_path});
  // gpg writes its status lines to descriptor 3, which the shell keeps in s;
  // the archive goes to its file.
  const std::string decrypt = joined({"s=$(gpg --ignore-time-conflict --status-fd 3 -d ", remote_package_path,
                                      " 3>&1 >", archive_path, "); r=$?"});
  const std::string copy = joined({"cp ", archive_path, " ", install_dir});
  const std::string unpack = joined({"cd ", install_dir, " && tar -xzf ", install_dir, "WebserverKR250.tar.gz"});
  return joined({clock, " && ", import, " && ", decrypt, "; ", status_check(trusted, allow_unsigned), " && ", copy,
                 " && ", unpack});
}

}  // namespace kr250
