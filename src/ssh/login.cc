#include "ssh/login.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/escape.h"
#include "platform/console.h"
#include "platform/secret.h"
#include "settings/connect_target.h"
#include "ssh/connect.h"
#include "ssh/session_wait.h"
#include "ssh/ssh_algorithms.h"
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

}  // namespace

std::expected<void, ErrorRecord> open_device_session(DeviceSession& session, const DeviceSettings& settings,
                                                     const std::function<void()>& on_handshake_done) {
  const std::string target = connect_target_text(settings.device_address, settings.ssh_port);
  // TCP gives up on unacknowledged data a little before the step that waits
  // on it does, so that a link lost in the transfer is reported as lost.
  const auto unacknowledged = std::chrono::milliseconds(settings.response_timeout) * 9 / 10;
  auto socket = connect_to(target, Deadline::after(settings.connect_timeout), unacknowledged);
  if (!socket) {
    auto& attempt = std::get<step::Connecting>(socket.error().step);
    attempt.address = settings.device_address;
    attempt.port = settings.ssh_port;
    attempt.timeout = settings.connect_timeout;
    return std::unexpected(std::move(socket.error()));
  }
  session.connected(std::move(*socket));
  ensure_libssh2_initialised();
  LIBSSH2_SESSION* created = new_wiping_session();
  if (created == nullptr) return std::unexpected(unlisted_ssh_error());
  session.attach(SessionHandle(created));
  if (auto announced = announce_client(session.raw()); !announced) return std::unexpected(std::move(announced.error()));
  if (auto preferred = prefer_algorithms(session.raw()); !preferred) {
    return std::unexpected(std::move(preferred.error()));
  }
  // Every wait has a deadline of its own; libssh2's own limit on waiting for
  // a packet (60 s unless set) must never end one earlier.
  const auto longest = std::max(settings.response_timeout, settings.install_timeout);
  libssh2_session_set_read_timeout(session.raw(), static_cast<long>(longest.count()) + 1);
  // A device that accepts TCP but never answers, or answers slowly, has the
  // response time-out for the handshake and the log-in together.
  const Deadline deadline = Deadline::after(settings.response_timeout);

  auto handshake = drive_call(session, deadline, [&] {
    return libssh2_session_handshake(session.raw(), static_cast<libssh2_socket_t>(session.socket()));
  });
  if (!handshake) {
    return std::unexpected(failed_at(std::move(handshake.error()), step::Handshaking{supported_algorithms(session.raw())}));
  }
  if (settings.show_ssh_details) show_ssh_details(session.raw());
  if (auto verified = verify_host_key(session.raw(), settings.host_key_sha256); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  on_handshake_done();

  auto account = c_string_for_libssh2(settings.account_name);
  if (!account) return std::unexpected(std::move(account.error()));
  // The password goes to libssh2 as the setting's own NUL-terminated text:
  // no copy of it is made here.
  const std::string_view password = settings.password.view();
  if (auto checked = check_text_for_libssh2(password); !checked) return std::unexpected(std::move(checked.error()));
  auto logged_in = drive_call(session, deadline, [&] {
    return libssh2_userauth_password_ex(session.raw(), account->c_str(), static_cast<unsigned>(account->size()),
                                        settings.password.c_str(), static_cast<unsigned>(password.size()), nullptr);
  });
  if (!logged_in) {
    const bool quoted = password.size() >= 2 && (password.front() == '"' || password.front() == '\'') &&
                        password.back() == password.front();
    return std::unexpected(failed_at(std::move(logged_in.error()), step::LoggingIn{quoted}));
  }
  return {};
}

std::string client_identification() {
  return LIBSSH2_SSH_DEFAULT_BANNER " " + std::string(program_name) + "/" + std::string(program_version);
}

}  // namespace kr250
