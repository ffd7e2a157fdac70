#include "ssh/login.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/escape.h"
#include "platform/console.h"
#include "platform/secret.h"
#include "settings/connect_target.h"
#include "ssh/session_wait.h"
#include "version.h"

namespace kr250 {
namespace {

// libssh2's memory: every block is wiped before it is freed, so that the
// packets that held the password (the login request, before it was
// encrypted) leave nothing of it behind.
LIBSSH2_ALLOC_FUNC(allocate) {
  (void)abstract;
  return std::malloc(count);
}

LIBSSH2_FREE_FUNC(release_wiped) {
  (void)abstract;
  if (ptr == nullptr) return;
  wipe(ptr, allocated_size(ptr));
  std::free(ptr);
}

LIBSSH2_REALLOC_FUNC(reallocate_wiped) {
  if (ptr == nullptr) return std::malloc(count);
  void* moved = std::malloc(count);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, ptr, std::min(count, allocated_size(ptr)));
  release_wiped(ptr, abstract);
  return moved;
}

// A libssh2 session that takes its memory from the wiping allocators, in
// blocking mode and without callbacks yet; null when libssh2 made none.
LIBSSH2_SESSION* new_wiping_session() {
  return libssh2_session_init_ex(&allocate, &release_wiped, &reallocate_wiped, nullptr);
}

// Has the session send client_identification() in its handshake.
std::expected<void, SshError> announce_client(LIBSSH2_SESSION* session) {
  return ssh_result(session, libssh2_session_banner_set(session, client_identification().c_str()));
}

constexpr std::string_view unreachable_hint =
    "check that the device is switched on and reachable from this workstation on TCP port 22, "
    "and that device_address (KR250_DEVICE_ADDRESS or kr250-update.conf) is the device's address";

constexpr std::string_view password_hint =
    "the device refused the password for root: check the password setting (KR250_PASSWORD or "
    "password in kr250-update.conf)";

constexpr std::string_view device_left_hint =
    "the device did not complete the log-in (it stopped answering, or closed the connection)";

// libssh2 is initialised once per process, before its first session, and
// shut down when the process ends.
void ensure_libssh2_initialised() {
  static const bool initialised = [] {
    if (libssh2_init(0) != 0) return false;
    std::atexit(libssh2_exit);
    return true;
  }();
  (void)initialised;
}

std::string key_type_name(int type) {
  switch (type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return "ssh-rsa";
    case LIBSSH2_HOSTKEY_TYPE_DSS: return "ssh-dss";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return "ecdsa-sha2-nistp256";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return "ecdsa-sha2-nistp384";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return "ecdsa-sha2-nistp521";
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return "ssh-ed25519";
    default: return "";
  }
}

std::expected<void, HostKeyMismatch> verify_host_key(LIBSSH2_SESSION* session, const HostKeyDigest& expected) {
  HostKeyMismatch mismatch{expected, std::nullopt, ""};
  std::size_t length = 0;
  int type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
  if (libssh2_session_hostkey(session, &length, &type) != nullptr) mismatch.key_type = key_type_name(type);
  const char* hash = libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA256);
  if (hash == nullptr) return std::unexpected(std::move(mismatch));
  HostKeyDigest presented{};
  std::memcpy(presented.data(), hash, presented.size());
  if (presented == expected) return {};
  mismatch.presented = presented;
  return std::unexpected(std::move(mismatch));
}

// The device's banner and what the handshake agreed on, on standard error.
// The banner is the device's own text, shown before its host key is
// checked: whoever answers at the address chooses every byte of it.
void show_ssh_details(LIBSSH2_SESSION* session) {
  const char* banner = libssh2_session_banner_get(session);
  write_diagnostic("ssh: " + (banner != nullptr ? escaped(banner) : std::string("(no banner)")) + ": " +
                   render(negotiated_algorithms(session)) + "\n");
}

// A failure before the session existed, holding what was opened so far.
std::unexpected<LoginFailure> failed(LoginError error, std::string_view hint, bool device_gone,
                                     std::optional<Socket> socket = std::nullopt) {
  return std::unexpected(
      LoginFailure{std::move(error), std::string(hint), device_gone, std::move(socket), std::nullopt});
}

std::unexpected<LoginFailure> failed(DeviceSession& session, LoginError error, std::string_view hint = {},
                                     bool device_gone = false) {
  auto failure = failed(std::move(error), hint, device_gone);
  failure.error().session.emplace(std::move(session));
  return failure;
}

}  // namespace

std::expected<DeviceSession, LoginFailure> open_device_session(const DeviceSettings& settings,
                                                               const std::function<void()>& on_handshake_done) {
  const std::string target = connect_target_text(settings.device_address, settings.ssh_port);
  // TCP gives up on unacknowledged data a little before the step that waits
  // on it does, so that a link lost in the transfer is reported as lost.
  const auto unacknowledged = std::chrono::milliseconds(settings.response_timeout) * 9 / 10;
  auto socket = connect_to(target, Deadline::after(settings.connect_timeout), unacknowledged);
  if (!socket) {
    const std::string hint =
        connect_hint(settings.device_address, settings.ssh_port, socket.error(), settings.connect_timeout);
    return failed(std::move(socket.error().error), hint, true);
  }
  ensure_libssh2_initialised();
  LIBSSH2_SESSION* created = new_wiping_session();
  if (created == nullptr) {
    return failed(unlisted_ssh_error(), "", false, std::move(*socket));
  }
  DeviceSession session(std::move(*socket), SessionHandle(created));
  if (auto announced = announce_client(session.raw()); !announced) {
    return failed(session, std::move(announced.error()));
  }
  if (auto preferred = prefer_algorithms(session.raw()); !preferred) {
    return failed(session, std::move(preferred.error()));
  }
  // Every wait has a deadline of its own; libssh2's own limit on waiting for
  // a packet (60 s unless set) must never end one earlier.
  const auto longest = std::max(settings.response_timeout, settings.install_timeout);
  libssh2_session_set_read_timeout(session.raw(), static_cast<long>(longest.count()) + 1);
  // A device that accepts TCP but never answers, or answers slowly, has the
  // response time-out for the handshake and the log-in together.
  const Deadline deadline = Deadline::after(settings.response_timeout);

  auto handshake = run(session, deadline, [&] { return libssh2_session_handshake(session.raw(), session.socket()); });
  if (!handshake) {
    const int code = ssh_code_of(handshake.error());
    const std::string hint = handshake_hint(code, supported_algorithms(session.raw()));
    return failed(session, widen<LoginError>(std::move(handshake.error())), hint,
                  code != LIBSSH2_ERROR_KEX_FAILURE);
  }
  if (settings.show_ssh_details) show_ssh_details(session.raw());
  if (auto verified = verify_host_key(session.raw(), settings.host_key_sha256); !verified) {
    return failed(session, std::move(verified.error()));
  }
  on_handshake_done();

  auto account = c_string_for_libssh2(settings.account_name);
  if (!account) return failed(session, std::move(account.error()));
  // The password goes to libssh2 as the setting's own NUL-terminated text:
  // no copy of it is made here.
  const std::string_view password = settings.password.view();
  if (auto checked = check_text_for_libssh2(password); !checked) {
    return failed(session, std::move(checked.error()));
  }
  auto logged_in = run(session, deadline, [&] {
    return libssh2_userauth_password_ex(session.raw(), account->c_str(), static_cast<unsigned>(account->size()),
                                        settings.password.c_str(), static_cast<unsigned>(password.size()), nullptr);
  });
  if (!logged_in) {
    const bool refused = ssh_code_of(logged_in.error()) == LIBSSH2_ERROR_AUTHENTICATION_FAILED;
    std::string hint(refused ? password_hint : device_left_hint);
    // A value is taken as it stands: quotes around it are part of the password.
    if (refused && password.size() >= 2 && (password.front() == '"' || password.front() == '\'') &&
        password.back() == password.front()) {
      hint += "; the password setting begins and ends with a quote, and the quotes were sent as part of it: "
              "write it without them unless they belong to the password";
    }
    return failed(session, widen<LoginError>(std::move(logged_in.error())), hint, !refused);
  }
  return session;
}

std::string client_identification() {
  return LIBSSH2_SSH_DEFAULT_BANNER " " + std::string(program_name) + "/" + std::string(program_version);
}

std::string login_hint(const std::expected<DeviceSession, LoginFailure>& opened, std::string_view device_state) {
  if (opened) return {};
  if (!opened.error().device_gone) return opened.error().hint;
  return opened.error().hint + ": " + std::string(device_state);
}

std::string connect_hint(std::string_view address, std::uint16_t port, const ConnectFailure& failure,
                         std::chrono::seconds connect_timeout) {
  constexpr std::string_view setting = "device_address (KR250_DEVICE_ADDRESS or kr250-update.conf)";
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
  const std::string shown(address);
  if (failure.looked_up && failure.addresses.empty()) {
    return "the name " + shown + " could not be looked up by this workstation's resolver (its DNS servers and "
           "hosts file): check the name, or set " + std::string(setting) + " to the device's IP address";
  }
  std::string tried = shown + " port " + std::to_string(port);
  if (!failure.addresses.empty()) {
    tried += " (" + shown + " is ";
    for (std::size_t i = 0; i < failure.addresses.size(); ++i) {
      if (i > 0) tried += i + 1 == failure.addresses.size() ? " and " : ", ";
      tried += failure.addresses[i];
    }
    tried += failure.addresses.size() > 1 ? ", tried in that order; the error is the last one's)" : ")";
  }
  const std::string check_address = "that " + std::string(setting) + " is the device's address";
  switch (failure.error.kind()) {
    case ErrorKind::connection_refused:
      return tried + " refused the connection: a machine answers at that address, but no SSH server listens "
                     "on the port; check " + check_address + " and that the device's SSH server runs";
    case ErrorKind::timed_out:
      return "nothing answered at " + tried + " within the connect time-out (" + std::to_string(connect_timeout.count()) +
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

std::string handshake_hint(int rc, const SupportedAlgorithms& supported) {
  if (rc != LIBSSH2_ERROR_KEX_FAILURE) return std::string(unreachable_hint);
  return "the device and this program share no host key, key exchange, cipher or MAC algorithm: "
         "this program takes the host keys " + supported.host_keys + "; the key exchanges " +
         supported.key_exchanges + "; the ciphers " + supported.ciphers + "; and the MACs " +
         supported.macs + "; give the device's SSH server one of each (OpenSSH: HostKey, "
         "HostKeyAlgorithms, KexAlgorithms, Ciphers, MACs)";
}

}  // namespace kr250
