#include "ssh/device_session.h"

#include <cerrno>

namespace kr250 {
namespace {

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

void DeviceSession::attach(SessionHandle session) {
  session_ = std::move(session);
  libssh2_session_set_blocking(raw(), 0);
  *libssh2_session_abstract(raw()) = &gate_;
  libssh2_session_callback_set2(raw(), LIBSSH2_CALLBACK_RECV,
                                reinterpret_cast<libssh2_cb_generic*>(&receive_through_gate));
  libssh2_session_callback_set2(raw(), LIBSSH2_CALLBACK_SEND, reinterpret_cast<libssh2_cb_generic*>(&send_watched));
}

DeviceSession::~DeviceSession() {
  if (raw() != nullptr && run_failing()) give_up();
}

}  // namespace kr250
