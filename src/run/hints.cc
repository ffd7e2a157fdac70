/*
 * Turns the error that ended a run into the advice printed on its hint line. hint_for first asks
 * the record itself through the record_hint overloads; only when that answer is empty does
 * step_hint look at the step under way and at what the device holds. Both choose by type with
 * std::visit, and an empty text means that there is nothing to advise. The helpers keep no state
 * and return clauses without a full stop, which their callers join with colons and semicolons.
 */
#include "run/hints.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "channel/device_contract.h"
#include "settings/known_settings.h"

namespace kr250 {
namespace {


// The switch has no default, so a compiler that checks enum switches can point out a LossCause
// that has no words yet.
std::string_view cause_words(LossCause cause) {
  switch (cause) {
    case LossCause::silent:
      return "the device stopped answering (a pulled cable, a lost link, or a device without power)";
    case LossCause::reset: return "the device reset the connection (it may have restarted on its own)";
    case LossCause::closed: return "the device closed the connection (its SSH server ended, or it is shutting down)";
  }
  return {};
}

// The kind in Dropbear's host key file names for an SSH key type name.
std::string_view dropbear_key_kind(std::string_view key_type) {
  // Only the prefix is compared because the curve follows it, as in ecdsa-sha2-nistp256.
  if (key_type.starts_with("ecdsa-")) return "ecdsa";
  if (key_type == "ssh-ed25519") return "ed25519";
  if (key_type == "ssh-rsa") return "rsa";
  if (key_type == "ssh-dss") return "dss";
  // An empty or unknown type name ends here as well, so the commands built from the kind still
  // name a file.
  return "ecdsa";
}

std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The last item is joined with " and ", those before it with a comma: a, b, c gives "a, b and
    // c", two items give "a and b", one stands alone and an empty list gives an empty text.
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

std::string_view reason_hint(const PackageRefused& error) {
  switch (error.cause) {
    case PackageReason::none:
      return "the device's gpg reported no good signature by a key of this program: get the release again from "
             "the vendor";
    case PackageReason::not_for_this_device:
      return "the package is encrypted for another device or product, and the device's gpg has no secret key for "
             "it: get the release made for this device";
    case PackageReason::damaged:
      return "the device's gpg could not read the package: it is damaged, or not a release package; get the "
             "release again from the vendor";
    case PackageReason::bad_signature:
      return "the package was changed after it was signed, or is damaged: get the release again from the vendor";
    case PackageReason::revoked_key:
      return "the package is signed with a key its owner has revoked: get a release signed with the vendor's "
             "current key";
    case PackageReason::expired_key:
      return "the package is signed with a key that has expired: get a release signed with the vendor's current "
             "key";
    case PackageReason::key_not_imported:
      // By the sentence after the switch, also_trusted tells that this program's key signed the
      // package too; the break leads there. Only this cause and other_key test it, the others give
      // their own text whatever its value.
      if (error.also_trusted) break;
      return "the device's gpg did not import this program's key from the key file (its standard error tells "
             "why), so it could not check the signature: check the device's gpg, then run the update again";
    case PackageReason::other_key:
      if (error.also_trusted) break;
      return "a package for another product, or a release signed with a key this program does not carry: use "
             "the program that came with the release";
    case PackageReason::no_signature:
      return "the package carries no signature, so the device cannot tell that it comes from the vendor: get a "
             "signed release from the vendor (allow_unsigned_package = 1 takes a package that is only encrypted "
             "for the device)";
  }
  return "the package is signed by this program's key and also by a key the device could not check, and the "
         "device's gpg fails such a package: use the program that came with the release, which carries both keys";
}

std::string how_to_read_host_key_digest(std::string_view key_type) {
  // The key type does not tell which SSH server the device runs, so both commands are named.
  // ssh-ed25519 gives ssh_host_ed25519_key.pub and dropbear_ed25519_host_key.
  const std::string_view kind = dropbear_key_kind(key_type);
  return "on the device itself: ssh-keygen -lf /etc/ssh/ssh_host_" + std::string(kind) +
         "_key.pub with OpenSSH, or dropbearkey -y -f /etc/dropbear/dropbear_" + std::string(kind) +
         "_host_key with Dropbear (which prints SHA256 from Dropbear 2022.82 on)";
}

// The phase decides how much caution the advice needs. After a loss in the transfer nothing ran,
// so the run can simply be repeated; during the unpack the device's guard may refuse a repeat;
// during the install the outcome is unknown, and another run would start a second install.
std::string record_hint(const ConnectionLost& error) {
  const std::string cause(cause_words(error.cause));
  switch (error.phase) {
    case RunPhase::transfer:
      return "the connection was lost during the transfer, after " + std::to_string(error.package_sent) +
             " of " + std::to_string(error.package_size) + " bytes of the package had been sent: " + cause +
             "; nothing ran on the device: run the update again once the device answers";
    case RunPhase::unpack:
      return "the connection was lost while the unpack command ran: " + cause +
             "; the package is on the device, but the install did not start: run the update again once "
             "the device answers (the device's guard refuses that run while the unpack may still be at work "
             "there: reboot the device first if it does)";
    case RunPhase::install:
      return "the connection was lost while the install command ran: " + cause +
             "; the install may have finished, failed or still be running on the device: check the "
             "device (the release's version page, or its install log) before you run the update again, "
             "since another run starts a second install (the device's guard refuses one until the device "
             "reboots or the guard expires)";
  }
  return cause;
}

// Three cases, from least to most known: no key was read, a key of unknown type was presented, or
// one whose type is known. The order matters, since the last text quotes a type that the earlier
// cases do not have.
std::string record_hint(const HostKeyMismatch& mismatch) {
  if (!mismatch.presented) {
    return "the device's host key could not be read, so the password was not sent; try again, "
           "and check that the address belongs to the device";
  }
  const std::string how = how_to_read_host_key_digest(mismatch.key_type);
  if (mismatch.key_type.empty()) {
    return "the device presented a different host key, so the password was not sent. If the device's key was "
           "replaced on purpose, confirm the new digest of its host key " + how +
           ", then set host_key_sha256 (KR250_HOST_KEY_SHA256 or kr250-update.conf) to it; otherwise another "
           "machine may be answering at the device's address";
  }
  // A device has a key of each type; ssh and ssh-keyscan show another one
  // than the key this program is shown.
  const std::string_view kind = dropbear_key_kind(mismatch.key_type);
  // The example must be a key of another type than the one presented: an Ed25519 key is contrasted
  // with ECDSA or RSA, every other with Ed25519.
  const std::string others = kind == "ed25519" ? "its ECDSA or RSA key" : "its Ed25519 key";
  return "the device presented its " + mismatch.key_type + " host key, whose digest is not host_key_sha256, so "
         "the password was not sent. The usual cause is a digest of another of the device's host keys, such as " +
         others + " (ssh-keyscan without -t lists them all, ssh shows the Ed25519 key; this program is shown the "
         "ECDSA key where the device has one): read the digest of its " + mismatch.key_type + " key " + how +
         ", or from this workstation with ssh-keyscan -t " + std::string(kind) +
         " ADDRESS | ssh-keygen -lf -, and set host_key_sha256 (KR250_HOST_KEY_SHA256 or kr250-update.conf) to it. "
         "If host_key_sha256 already is that key's digest, the device's key was replaced, or another machine is "
         "answering at the device's address: find out which before you give it the password";
}

// Sorts the problems into three groups (known settings, names that are no known setting, and the
// file itself), then writes one part for each group that has members. Each problem falls into one
// group, so there is at least one part and the hint is never empty.
std::string record_hint(const SettingError& error) {
  std::vector<const SettingProblem*> problems;
  // The first problem lies in the error's own fields, the others in `also`. Wrapping it lets one
  // loop treat them alike; the vector holds pointers to this local and into `error`, and both
  // outlive it.
  const SettingProblem first{error.setting, error.problem};
  problems.push_back(&first);
  for (const auto& problem : error.also) problems.push_back(&problem);

  std::vector<std::string> keys;
  std::vector<std::string> variables;
  bool file_refused = false;
  bool file_lines = false;
  for (const SettingProblem* problem : problems) {
    if (problem->setting == settings_file_name) {
      file_refused = true;
    } else if (const KnownSetting* known = find_setting(problem->setting)) {
      // A setting with two problems is listed once. Key and variable are added together, so both
      // lists keep the same order.
      if (std::find(keys.begin(), keys.end(), known->key) == keys.end()) {
        keys.emplace_back(known->key);
        variables.emplace_back(known->env);
      }
    } else {
      file_lines = true;
    }
  }

  std::vector<std::string> parts;
  if (!keys.empty()) {
    const bool several = keys.size() > 1;
    // One key k with variable V reads "give k either as the environment variable V or as a line `k
    // = ...`"; two keys read "variables V and W" and "lines `key = ...`", where the word key
    // stands for each name.
    std::string part = "give " + listed(keys) + " either as the environment variable" + (several ? "s " : " ") +
                       listed(variables) + " or as " + (several ? "lines" : "a line") + " `" +
                       (several ? std::string("key") : keys.front()) + " = ...` in " + std::string(settings_file_name) +
                       " in the working directory";
    if (std::find(keys.begin(), keys.end(), "host_key_sha256") != keys.end()) {
      // The program takes an ECDSA key when the device has one.
      part += "; read the digest of the device's ECDSA host key (else its Ed25519 key) " +
              how_to_read_host_key_digest("ecdsa-sha2-nistp256");
    }
    parts.push_back(std::move(part));
  }
  if (file_lines) {
    // Taken from the table of known settings, so a key added there appears here without a change
    // to this text.
    std::vector<std::string> known;
    for (const auto& setting : known_settings) known.emplace_back(setting.key);
    parts.push_back("fix " + std::string(settings_file_name) + ": each line is `key = value` or a # comment, with the keys " +
                    listed(known) + "; the environment variables KR250_... override it");
  }
  if (file_refused) {
    parts.push_back(
        "the settings file decides which device gets the password and which host key is trusted: only its owner "
        "may change it, and only its owner may read it when it holds the password");
  }
  std::string hint;
  for (const auto& part : parts) {
    if (!hint.empty()) hint += "; and ";
    hint += part;
  }
  return hint;
}

std::string record_hint(const ScpSinkError& error) {
  // No answer at all: most often no scp program on the device (Dropbear
  // ships none), rarely a sink that died.
  if (error.status < 0) {
    return "the device's scp program gave no answer for " + error.path +
           "; check that the device has an scp program on root's PATH (Dropbear ships none; "
           "OpenSSH's scp serves), then run the update again";
  }
  return "the device did not store " + error.path +
         "; check the free space and write access of /tmp on the device, then run the update "
         "again";
}

// The command's name picks the text by exact comparison, so the names in the records and here must
// stay the same. The reboot is tested first because the release is installed by then, and the
// later texts, which say that the update stopped short of that, would be wrong for it.
std::string record_hint(const CommandFailed& error) {
  if (error.command == "reboot command") {
    return "the release is installed, but the reboot command failed, so the device did not reboot: "
           "reboot it by hand; its standard error above tells why the command failed";
  }
  if (error.end_unknown) {
    // Any name but "unpack command" is told as the install, with the warning that the release may
    // be only partly installed.
    const std::string_view left = error.command == "unpack command"
                                      ? "the install did not start and the device was not rebooted"
                                      : "the release may be only partly installed and the device was not rebooted";
    return "the " + error.command + " is probably still running on the device: its SSH server closed the "
           "command's channel before the command ended (a channel inactivity time-out, such as OpenSSH's "
           "ChannelTimeout, is the usual cause), so the update stopped there; " + std::string(left) +
           "; wait for the command to end and check the device before you run the update again";
  }
  return "the " + error.command +
         " did not succeed on the device, so the update stopped there and the device was not "
         "rebooted; its standard error above tells why";
}

std::string record_hint(const PackageRefused& error) {
  // Must be tested before the cause is looked at: the other text ends by saying that nothing was
  // unpacked, which is false here.
  if (error.unpacked) {
    return "the device unpacked the package although its gpg reported no good signature by this program's key: "
           "its shell did not run the unpack command as written; the install did not start and the device was "
           "not rebooted; check /home on the device before you run the update again";
  }
  return std::string(reason_hint(error)) +
         "; nothing was unpacked, the install did not start and the device was not rebooted";
}

std::string record_hint(const DeviceBusy& busy) {
  // The device's guard: a run the workstation's lock cannot see.
  if (busy.lock.starts_with(device_guard_path)) {
    return "another update run (from another workstation, or one that was cut off from the device) holds " +
           busy.address +
           ": the device refused this run before its clock, gpg or install ran (only this run's package and key "
           "file reached its /tmp); wait for that run to end, then run the update again; the device's guard goes "
           "with its reboot or at the expiry the record names, so if no run is at work any more, reboot the device";
  }
  return "another kr250-update run on this workstation is updating or checking " + busy.address +
         " right now (a second window, a second operator, or the device listed twice): this run sent nothing to "
         "the device; let the other run end and read its outcome before you run the update again";
}

std::string record_hint(const SigningKeysExpired& error) {
  return "every signing key this program carries has expired (the last on " + error.expired +
         "), so no package could be checked against it and nothing was sent to the device: get a newer "
         "release of kr250-update, which carries the vendor's current key";
}

// The hint of a record that carries none of its own: none.
template <class Record>
std::string record_hint(const Record&) {
  // The empty text sends hint_for on to the step's hint. A record type with an overload of its own
  // does not come here, since a plain function wins over a template on an equal match; a new
  // overload must be declared above hint_for, or this template answers silently in its place.
  return {};
}

// What the device holds, said after a log-in that may have failed because
// the device is gone; empty where no log-in happens.
std::string_view left_with(DeviceState state) {
  switch (state) {
    case DeviceState::checking: return "nothing was sent and nothing ran on it; run the check again once it answers";
    case DeviceState::untouched: return "nothing was sent and nothing ran on it; run the update again once it answers";
    case DeviceState::package_sent:
      return "the package is on it, but nothing ran; run the update again once it answers";
    case DeviceState::unpacked:
    case DeviceState::installed: return {};
  }
  return {};
}

// A log-in's hint, and where the device may be gone, what it holds.
std::string login_hint(std::string hint, bool device_gone, DeviceState state) {
  const std::string_view left = left_with(state);
  // Advice to wait for the device is added only where it may be gone; one that answered with a
  // refusal is still there, and waiting would not help. For package_sent the result ends ": the
  // package is on it, but nothing ran; run the update again once it answers".
  if (!device_gone || left.empty()) return hint;
  return hint + ": " + std::string(left);
}

constexpr std::string_view unreachable_hint =
    "check that the device is switched on and reachable from this workstation on TCP port 22, "
    "and that device_address (KR250_DEVICE_ADDRESS or kr250-update.conf) is the device's address";

std::string connect_hint(const step::Connecting& attempt, const ErrorRecord& error) {
  constexpr std::string_view setting = "device_address (KR250_DEVICE_ADDRESS or kr250-update.conf)";
  std::string_view address = attempt.address;
  // Square brackets around the address are taken off for display: a text of 10 characters keeps
  // the 8 inside. The size test leaves "[]" alone and keeps front and back from being called on an
  // empty view.
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
  const std::string shown(address);
  // A lookup that gave no address means that no connection was tried, so this must come before the
  // error's kind chooses among the texts about connecting.
  if (attempt.looked_up && attempt.addresses.empty()) {
    return "the name " + shown + " could not be looked up by this workstation's resolver (its DNS servers and "
           "hosts file): check the name, or set " + std::string(setting) + " to the device's IP address";
  }
  std::string tried = shown + " port " + std::to_string(attempt.port);
  // A name `box` with addresses A, B and C at port 22 is shown as "box port 22 (box is A, B and C,
  // tried in that order; the error is the last one's)". With one address the words on the order
  // are dropped, and with none the brackets too.
  if (!attempt.addresses.empty()) {
    tried += " (" + shown + " is ";
    for (std::size_t i = 0; i < attempt.addresses.size(); ++i) {
      if (i > 0) tried += i + 1 == attempt.addresses.size() ? " and " : ", ";
      tried += attempt.addresses[i];
    }
    tried += attempt.addresses.size() > 1 ? ", tried in that order; the error is the last one's)" : ")";
  }
  const std::string check_address = "that " + std::string(setting) + " is the device's address";
  // A record that is no IoError gives a null pointer and is treated as kind other, which leads to
  // the default text.
  const auto* io = error.get<IoError>();
  switch (io != nullptr ? io->kind() : ErrorKind::other) {
    case ErrorKind::connection_refused:
      return tried + " refused the connection: a machine answers at that address, but no SSH server listens "
                     "on the port; check " + check_address + " and that the device's SSH server runs";
    case ErrorKind::timed_out:
      return "nothing answered at " + tried + " within the connect time-out (" + std::to_string(attempt.timeout.count()) +
             " s): check that the device is switched on and reachable from this workstation on TCP port 22 (a "
             "firewall may drop it), and " + check_address;
    case ErrorKind::host_unreachable:
    case ErrorKind::network_unreachable:
      return tried + " cannot be reached from this workstation (no route to it, or no machine answers at that "
                     "address on the local network): check that the device is switched on and on this "
                     "workstation's network, and " + check_address;
    default:
      return "connecting to " + tried + " failed: check that the device is switched on and reachable from this "
                                        "workstation on TCP port 22, and " + check_address;
  }
}

// A key exchange failure (-5) means that the device and the program share no
// algorithm, and the hint names what this build takes; anything else, that
// the device is not reachable as an SSH server.
std::string handshake_hint(const step::Handshaking& handshake, const ErrorRecord& error) {
  if (error.ssh_code() != LIBSSH2_ERROR_KEX_FAILURE) return std::string(unreachable_hint);
  const SupportedAlgorithms& supported = handshake.supported;
  return "the device and this program share no host key, key exchange, cipher or MAC algorithm: "
         "this program takes the host keys " + supported.host_keys + "; the key exchanges " +
         supported.key_exchanges + "; the ciphers " + supported.ciphers + "; and the MACs " +
         supported.macs + "; give the device's SSH server one of each (OpenSSH: HostKey, "
         "HostKeyAlgorithms, KexAlgorithms, Ciphers, MACs)";
}

std::string password_hint(const step::LoggingIn& login, const ErrorRecord& error) {
  // Only this code is taken as the device's verdict on the password. After another error the text
  // does not send the operator to change a password that may be right.
  if (error.ssh_code() != LIBSSH2_ERROR_AUTHENTICATION_FAILED) {
    return "the device did not complete the log-in (it stopped answering, or closed the connection)";
  }
  std::string hint =
      "the device refused the password for root: check the password setting (KR250_PASSWORD or "
      "password in kr250-update.conf)";
  // A value is taken as it stands: quotes around it are part of the password.
  if (login.quoted_password) {
    hint += "; the password setting begins and ends with a quote, and the quotes were sent as part of it: "
            "write it without them unless they belong to the password";
  }
  return hint;
}

// Each text completes the sentence that step_hint begins with "the workstation's" and the lock, so
// it starts with a verb.
std::string_view lock_trouble_words(LockTrouble trouble) {
  switch (trouble) {
    case LockTrouble::no_directory: return "could not be made: its directory cannot be opened";
    case LockTrouble::symbolic_link: return "is a symbolic link: remove it, then run again";
    case LockTrouble::not_opened: return "could not be opened: remove it if another account left it, then run again";
    case LockTrouble::not_examined: return "could not be examined";
    case LockTrouble::not_plain_file:
      return "is not a plain file of its own (another kind of file, or a hard link): remove it, then run again";
    case LockTrouble::not_locked: return "could not be locked";
    case LockTrouble::not_made: return "could not be made or opened";
    case LockTrouble::not_taken: return "could not be taken";
  }
  return {};
}

// The device refused a session channel: what it holds decides what to do.
std::string_view channel_refused_hint(DeviceState state) {
  switch (state) {
    case DeviceState::checking:
      return "the device refused a session channel, which an update needs for each file and each command; "
             "check its SSH server's session limits before the update";
    case DeviceState::untouched: return {};
    case DeviceState::package_sent:
      return "the device refused a session channel: nothing ran on it; check its SSH server's session limits "
             "and run the update again";
    case DeviceState::unpacked:
      return "the device refused a session channel after the unpack command: the package is unpacked on the "
             "device but not installed; run the update again";
    // Only the reboot is left at this point, so doing it by hand finishes the update.
    case DeviceState::installed:
      return "the device refused a session channel after the install command: the release is installed but "
             "the device was not rebooted; reboot it, or run the update again";
  }
  return {};
}

// A command succeeded and left the device `state`, but its channel could not
// be closed.
std::string_view command_not_closed_hint(DeviceState state) {
  // `state` is what the device holds after the command, as after_command works it out, not the
  // state that step_hint was given.
  switch (state) {
    case DeviceState::unpacked:
      return "the unpack command succeeded, but its channel could not be closed: the package is unpacked on "
             "the device but not installed; run the update again";
    case DeviceState::installed:
      return "the install command succeeded, but its channel could not be closed: the release is installed "
             "but the device was not rebooted; reboot it, or run the update again";
    default: return {};
  }
}

// What the device holds once the command that `state` leads to succeeded.
DeviceState after_command(DeviceState state) {
  // The state that arrives here is still the one before the command. package_sent becomes
  // unpacked, and command_not_closed_hint then says that the unpack succeeded; without this step
  // package_sent would give no hint, and unpacked would be told as the unpack instead of the
  // install.
  switch (state) {
    case DeviceState::package_sent: return DeviceState::unpacked;
    case DeviceState::unpacked: return DeviceState::installed;
    default: return state;
  }
}

// The hint of the step that failed, for a record without one of its own.
std::string step_hint(const ErrorRecord& error, DeviceState state) {
  // std::visit accepts this visitor only if it can take every alternative, so a new kind of step
  // does not compile until it has a call here. The struct refers to the error without copying it
  // and lives only for the visit below.
  struct StepHint {
    const ErrorRecord& error;
    DeviceState state;
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const step::OpeningPackage&) const {
      const auto* io = error.get<IoError>();
      // Advice about the working directory fits only a missing file; another failure to open, or a
      // record of another type, gets no hint.
      if (io == nullptr || io->kind() != ErrorKind::not_found) return {};
      return "put the release package WebserverKR250.tar.gz.gpg into the working directory and run the update "
             "from there";
    }
    std::string operator()(const step::TakingLock& lock) const {
      return "the workstation's " + lock.lock + ", " + std::string(lock_trouble_words(lock.trouble));
    }
    std::string operator()(const step::Connecting& attempt) const {
      // The `true` makes each failed connect count as a device that may be gone, whatever the
      // error, so what it holds is added whenever left_with has words for the state.
      return login_hint(connect_hint(attempt, error), true, state);
    }
    std::string operator()(const step::Handshaking& handshake) const {
      // A device that failed the key exchange was there to answer, so no advice to wait is added.
      // The comparison must match the one in handshake_hint, or its advice on algorithms would end
      // with advice to wait.
      return login_hint(handshake_hint(handshake, error), error.ssh_code() != LIBSSH2_ERROR_KEX_FAILURE, state);
    }
    std::string operator()(const step::LoggingIn& login) const {
      // Paired in the same way with the comparison in password_hint: a refused password shows that
      // the device answers.
      return login_hint(password_hint(login, error), error.ssh_code() != LIBSSH2_ERROR_AUTHENTICATION_FAILED,
                        state);
    }
    std::string operator()(const step::OpeningChannel&) const {
      // Only this code is told as a refusal by the device; the text would not fit a lost
      // connection or a time-out.
      if (error.ssh_code() != LIBSSH2_ERROR_CHANNEL_FAILURE) return {};
      return std::string(channel_refused_hint(state));
    }
    std::string operator()(const step::ClosingChannel&) const {
      // The text holds for the check, which sends no file and runs no command. In the other states
      // it could be false, so no hint is given.
      if (state != DeviceState::checking) return {};
      return "nothing was sent to the device and nothing ran on it; check that it answers, then run the check "
             "again";
    }
    std::string operator()(const step::ClosingCommand&) const {
      return std::string(command_not_closed_hint(after_command(state)));
    }
  };
  return std::visit(StepHint{error, state}, error.step);
}

}  // namespace

std::string hint_for(const ErrorRecord& error, DeviceState state) {
  // The record's own hint goes first because it speaks of the cause itself. The overload is chosen
  // at compile time for each record type, and `state` plays no part in it.
  std::string own = std::visit([](const auto& record) { return record_hint(record); }, error.record);
  if (!own.empty()) return own;
  return step_hint(error, state);
}

}  // namespace kr250
