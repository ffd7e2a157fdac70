// Records of what the device reports about the work it was given: an SCP
// sink that did not store a file, a command that did not succeed, a package
// its gpg did not find signed by a trusted key.
#pragma once

#include <cstdint>
#include <string>

namespace kr250 {

// The device's scp answered the end of a file with an error status.
struct ScpSinkError {
  std::string path;     // the file on the device
  std::int32_t status;  // 1 (warning) or 2 (fatal), or -1: no answer at all
  std::string message;  // the sink's message line
};

// A command on the device did not end with exit status 0, or how it ended
// could not be learnt.
struct CommandFailed {
  std::string command;       // "unpack command", "install command", "reboot command"
  std::string outcome;       // "exit status 3", "killed by signal KILL", ...
  std::string stderr_tail;   // the last lines the command wrote to standard error
  // The device closed the channel without telling how the command ended, so
  // the command may still be running there; not shown, it chooses the hint.
  bool end_unknown = false;
};

// Why a package is refused, in the order in which one reason outweighs the
// next when gpg gave several.
enum class PackageReason {
  none,
  not_for_this_device,  // encrypted for a key the device has not (NO_SECKEY)
  damaged,              // gpg could not read it (NODATA, DECRYPTION_FAILED, BADMDC)
  bad_signature,        // BADSIG: changed after it was signed
  revoked_key,          // REVKEYSIG
  expired_key,          // EXPKEYSIG, EXPSIG, or a key of the key file that has expired
  key_not_imported,     // ERRSIG for a key of the key file: the device's import did not take it
  other_key,            // a key this program does not carry
  no_signature,         // decrypted, and no signature at all
};

// The device refused the package, or unpacked it without the good signature
// the program looks for: nothing of it may be installed.
struct PackageRefused {
  std::string reason;       // "bad signature", "signed by another key", ...
  std::string key;          // the key gpg named for it (a fingerprint or key ID), or ""
  std::string trusted;      // the primary keys' fingerprints the command trusted, separated by blanks
  std::string stderr_tail;  // the last lines gpg and the shell wrote to standard error
  // Not shown; they choose the hint. `also_trusted`: a trusted key signed it
  // too. `unpacked`: the device unpacked the package all the same (its
  // shell did not run the unpack command as written).
  PackageReason cause = PackageReason::none;
  bool also_trusted = false;
  bool unpacked = false;
};

[[nodiscard]] std::string render(const ScpSinkError& error);
[[nodiscard]] std::string render(const CommandFailed& error);
[[nodiscard]] std::string render(const PackageRefused& error);

}  // namespace kr250
