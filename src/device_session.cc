#include "device_session.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "connect_target.h"
#include "console.h"
#include "failure.h"
#include "program_identity.h"
#include "render.h"
#include "secret.h"
#include "ssh_algorithms.h"
#include "ssh_error.h"

namespace kr250 {
namespace {

constexpr std::string_view unreachable_hint =
    "check that the device is switched on and reachable from this workstation on TCP port 22, "
    "and that device_address (KR250_DEVICE_ADDRESS or kr250-update.conf) is the device's address";

constexpr std::string_view password_hint =
    "the device refused the password for root: check the password setting (KR250_PASSWORD or "
    "password in kr250-update.conf)";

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

std::expected<SessionHandle, SshError> create_session() {
  LIBSSH2_SESSION* session = libssh2_session_init_ex(&allocate, &release_wiped, &reallocate_wiped, nullptr);
  if (session == nullptr) return std::unexpected(unlisted_ssh_error());
  return SessionHandle(session);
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

std::expected<void, HostKeyMismatch> verify_host_key(LIBSSH2_SESSION* session,
                                                     const HostKeyDigest& expected) {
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

// libssh2's receive callback: the socket's data, unless the gate is shut.
LIBSSH2_RECV_FUNC(receive_through_gate) {
  auto* gate = static_cast<ReceiveGate*>(*abstract);
  if (gate->until && gate->until->passed()) return -EAGAIN;
  const auto got = receive_for_libssh2(socket, buffer, length, flags);
  gate->link.saw_receive(got);
  return got;
}

// libssh2's send callback: the socket's send, its errors told to the link.
// Once a send failed for good, or the run gave the connection up, libssh2's
// packets go nowhere and count as sent: libssh2 keeps a packet the socket
// took in part, even after a failed send, and refuses every other packet
// until that one is done, so it could not even free its channels. The
// session's steps fail on the failed send instead (`drive`).
LIBSSH2_SEND_FUNC(send_watched) {
  auto* gate = static_cast<ReceiveGate*>(*abstract);
  const auto swallowed = static_cast<ssize_t>(length);
  if (gate->link.abandoned() || gate->link.send_failed()) return swallowed;
  const auto sent = send_for_libssh2(socket, buffer, length, flags);
  gate->link.saw_send(sent);
  return gate->link.send_failed() ? swallowed : static_cast<ssize_t>(sent);
}

}  // namespace

DeviceSession::DeviceSession(Socket socket, SessionHandle session)
    : socket_(std::move(socket)), gate_(std::make_unique<ReceiveGate>()), session_(std::move(session)) {
  libssh2_session_set_blocking(raw(), 0);
  *libssh2_session_abstract(raw()) = gate_.get();
  libssh2_session_callback_set2(raw(), LIBSSH2_CALLBACK_RECV,
                                reinterpret_cast<libssh2_cb_generic*>(&receive_through_gate));
  libssh2_session_callback_set2(raw(), LIBSSH2_CALLBACK_SEND, reinterpret_cast<libssh2_cb_generic*>(&send_watched));
}

std::string handshake_hint(int rc, const SupportedAlgorithms& supported) {
  if (rc != LIBSSH2_ERROR_KEX_FAILURE) return std::string(unreachable_hint);
  return "the device and this program share no host key, key exchange, cipher or MAC algorithm: "
         "this program takes the host keys " + supported.host_keys + "; the key exchanges " +
         supported.key_exchanges + "; the ciphers " + supported.ciphers + "; and the MACs " +
         supported.macs + "; give the device's SSH server one of each (OpenSSH: HostKey, "
         "HostKeyAlgorithms, KexAlgorithms, Ciphers, MACs)";
}

SessionHandle& SessionHandle::operator=(SessionHandle&& other) noexcept {
  if (this != &other) {
    if (session_ != nullptr) libssh2_session_free(session_);
    session_ = other.session_;
    other.session_ = nullptr;
  }
  return *this;
}

SessionHandle::~SessionHandle() {
  if (session_ != nullptr) libssh2_session_free(session_);
}

DeviceSession::~DeviceSession() {
  if (gate_ != nullptr && run_failing()) give_up();
}

std::expected<void, StreamError> DeviceSession::wait(const Deadline& deadline) const {
  LinkWatch& watch = link();
  while (true) {
    const int directions = libssh2_session_block_directions(raw());
    const bool sending = (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
    // A keep-alive that the socket takes only in part would stay pending in
    // libssh2 and hold back every other packet, so one goes out only on a
    // quiet line: never while a send waits, and in the transfer only once
    // the device has acknowledged everything (until then TCP's bound on
    // unacknowledged data watches the link).
    const bool quiet_line = !sending && (!watch.in_transfer() || nothing_in_flight(socket()));
    if (quiet_line && watch.probe_due()) probe();
    const auto check = sending ? std::nullopt : watch.next_check();
    // A probe that is due but cannot go yet is looked at again shortly.
    const auto pause = check ? std::max<SteadyClock::duration>(*check - deadline.now(), std::chrono::milliseconds(200))
                             : SteadyClock::duration::zero();
    const Deadline until = check ? deadline.at_most(pause) : deadline;
    auto waited = wait_socket(socket(), (directions & LIBSSH2_SESSION_BLOCK_INBOUND) != 0 || directions == 0,
                              sending, until);
    if (waited) return {};
    if (!check || deadline.passed() || waited.error().kind() != ErrorKind::timed_out) {
      return std::unexpected(std::move(waited.error()));
    }
    if (auto loss = watch.loss()) return std::unexpected(std::move(*loss));
  }
}

IoError DeviceSession::send_failure() {
  return fixed_io_error(ErrorKind::connection_aborted, "the connection failed while sending to the device");
}

void DeviceSession::probe() const {
  // libssh2 sends one only when 2 s of its whole-second clock have passed
  // since the last; the watch asks no sooner, and only on a quiet line,
  // where the socket takes it whole.
  constexpr int interval_s = 2;
  libssh2_keepalive_config(raw(), 1, interval_s);
  int next = 0;
  const std::uint64_t sent_before = link().bytes_sent();
  const int rc = libssh2_keepalive_send(raw(), &next);
  // Only a keep-alive that reached the socket asks the device anything:
  // libssh2 sends none too soon after the last, nor during a key
  // re-exchange, and says so only through `next` and its send.
  if (rc == 0 && next == interval_s && link().bytes_sent() > sent_before) link().probed();
}

DeviceSession open_device_session(const DeviceSettings& settings,
                                  const std::function<void()>& on_handshake_done,
                                  std::string_view device_state) {
  const std::string target = connect_target_text(settings.device_address, settings.ssh_port);
  // TCP gives up on unacknowledged data a little before the step that waits
  // on it does, so that a link lost in the transfer is reported as lost.
  const auto unacknowledged = std::chrono::milliseconds(settings.response_timeout) * 9 / 10;
  Socket socket = check_step(connect_to(target, settings.connect_timeout, unacknowledged), {.hint = unreachable_hint});
  ensure_libssh2_initialised();
  SessionHandle handle = check_step(create_session());
  DeviceSession session(std::move(socket), std::move(handle));
  check_step(announce_client(session.raw()));
  check_step(prefer_algorithms(session.raw()));
  // Every wait has a deadline of its own; libssh2's own limit on waiting for
  // a packet (60 s unless set) must never end one earlier.
  const auto longest = std::max(settings.response_timeout, settings.install_timeout);
  libssh2_session_set_read_timeout(session.raw(), static_cast<long>(longest.count()) + 1);
  // A device that accepts TCP but never answers, or answers slowly, has the
  // response time-out for the handshake and the login together.
  const Deadline deadline = Deadline::after(settings.response_timeout);

  auto handshake =
      session.run(deadline, [&] { return libssh2_session_handshake(session.raw(), session.socket()); });
  const std::string hint =
      handshake ? std::string{}
                : handshake_hint(ssh_code_of(handshake.error()), supported_algorithms(session.raw()));
  check_step(std::move(handshake), {.hint = hint});
  if (settings.show_ssh_details) {
    // The banner is the device's own text, shown before its host key is
    // checked: whoever answers at the address chooses every byte of it.
    const char* banner = libssh2_session_banner_get(session.raw());
    write_diagnostic("ssh: " + (banner != nullptr ? escaped(banner) : std::string("(no banner)")) + ": " +
                     render(negotiated_algorithms(session.raw())) + "\n");
  }
  check_step(verify_host_key(session.raw(), settings.host_key_sha256));
  on_handshake_done();

  const std::string account = check_step(c_string_for_libssh2(settings.account_name));
  // The password goes to libssh2 as the setting's own NUL-terminated text:
  // no copy of it is made here.
  check_step(check_text_for_libssh2(settings.password.view()));
  const std::string_view password = settings.password.view();
  auto logged_in = session.run(deadline, [&] {
    return libssh2_userauth_password_ex(session.raw(), account.c_str(), static_cast<unsigned>(account.size()),
                                        settings.password.c_str(), static_cast<unsigned>(password.size()), nullptr);
  });
  const bool refused = !logged_in && ssh_code_of(logged_in.error()) == LIBSSH2_ERROR_AUTHENTICATION_FAILED;
  const std::string not_logged_in =
      "the device did not complete the log-in (it stopped answering, or closed the connection): " +
      std::string(device_state);
  check_step(std::move(logged_in), {.hint = refused ? password_hint : std::string_view(not_logged_in)});
  return session;
}

}  // namespace kr250
