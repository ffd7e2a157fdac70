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

// A case pattern for what is not a number the shell's arithmetic takes
// safely: empty, a leading zero (octal), not all digits, or 17 digits or more.
constexpr std::string_view not_a_number = "''|0?*|*[!0-9]*|?????????????????*";

// Takes the guard, run on the device first: b is the boot id, t the uptime
// in whole seconds (emptied when either is unreadable or malformed: no
// guard), l the guard's line, k is 1 once this run holds the guard. A guard
// that is there already is read as o (its boot id), e (its expiry), w (when
// it was taken) and a (by whom).
std::string guard_step(std::chrono::seconds hold) {
  const std::string guard(device_guard_path);
  return joined({
      "k=; if { read b < /proc/sys/kernel/random/boot_id && read t x < /proc/uptime; } 2>/dev/null; then "
      "t=${t%%.*}; case $b in ''|*[!0-9a-f-]*) t=;; esac; case $t in ", not_a_number, ") t=;; esac; else t=; fi; ",
      "case $t in ?*) l=\"$b $((t + ", std::to_string(hold.count()), ")) $t ${SSH_CLIENT%% *}\"; ",
      "set -C; if { printf '%s\\n' \"$l\" > ", guard, "; } 2>/dev/null; then k=1; else ",
      "o=; e=; w=; a=; { read o e w a < ", guard, "; } 2>/dev/null; case $e in ", not_a_number, ") e=0;; esac; ",
      "case $o:$((e > t)) in \"$b\":1) printf '", device_busy_marker,
      "taken at uptime %s s%s, expires at uptime %s s, in %s s\\n' "
      "\"$w\" \"${a:+ by $a}\" \"$e\" \"$((e - t))\" >&2; exit ", std::to_string(device_busy_exit_status), ";; esac; ",
      "{ printf '%s\\n' \"$l\" >| ", guard, "; } 2>/dev/null && k=1; fi; set +C;; esac"});
}

}  // namespace

std::chrono::seconds guard_hold(std::chrono::seconds install_timeout, std::chrono::seconds response_timeout) {
  return 2 * install_timeout + 3 * response_timeout;
}

std::string unpack_command_for(std::span<const SigningKey> trusted, bool allow_unsigned, std::chrono::seconds hold) {
  const std::string clock = "date --set=2023-12-05";
  const std::string import = joined({"gpg --ignore-time-conflict --import ", remote_key_path});
  // gpg writes its status lines to descriptor 3, which the shell keeps in s;
  // the archive goes to its file.
  const std::string decrypt = joined({"s=$(gpg --ignore-time-conflict --status-fd 3 -d ", remote_package_path,
                                      " 3>&1 >", archive_path, "); r=$?"});
  const std::string copy = joined({"cp ", archive_path, " ", install_dir});
  const std::string unpack = joined({"cd ", install_dir, " && tar -xzf ", install_dir, "WebserverKR250.tar.gz"});
  // A failure after the guard was taken frees the device again, keeping
  // the failed step's status.
  return joined({guard_step(hold), "; { ", clock, " && ", import, " && ", decrypt, "; ",
                 status_check(trusted, allow_unsigned), " && ", copy, " && ", unpack,
                 "; } || { f=$?; case $k in 1) printf '' >| ", device_guard_path, ";; esac; exit $f; }"});
}

}  // namespace kr250
