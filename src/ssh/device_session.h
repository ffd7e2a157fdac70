// DeviceSession: an SSH connection to the device, its socket and the libssh2
// session attached to it.
#pragma once

#include <libssh2.h>

#include <optional>

#include "base/deadline.h"
#include "base/unique_handle.h"
#include "platform/socket.h"
#include "ssh/link_watch.h"
#include "ssh/session_calls.h"

namespace kr250 {

// Frees a LIBSSH2_SESSION. Freeing it sends no SSH disconnect message: the
// device sees its channels closed and then the TCP connection closed.
struct SessionRelease {
  using Native = LIBSSH2_SESSION*;
  static constexpr Native invalid = nullptr;
  static void release(Native session) { libssh2_session_free(session); }
};
using SessionHandle = UniqueHandle<SessionRelease>;

// What the session's socket callbacks share: the receive callback lets
// libssh2 read nothing once `until` has passed, since libssh2 reads every
// packet the socket holds before a call returns and a device that sends
// faster than its packets are decrypted would otherwise hold a single call
// past any deadline; both callbacks tell `link` what the socket said.
struct ReceiveGate {
  std::optional<Deadline> until;
  LinkWatch link;
};

// Gives a device's connection up: `link` stops counting what the socket
// says as the device's doing, and the socket is shut down, so that every
// later read, write and release on it ends at once.
inline void give_up_connection(Socket::Native socket, LinkWatch& link) {
  link.abandon();
  shut_down(socket);
}

// The socket and the libssh2 session attached to it, in non-blocking mode;
// libssh2 reads from the socket through the receive gate, and every step on
// it is driven by the wait loop (session_wait.h). The log-in builds it in
// place, in the phase that owns it, so that what a failed log-in opened is
// released with it after the diagnostic; its channels are released before
// it. It is never moved, since libssh2's callbacks hold its gate.
class DeviceSession {
 public:
  // Bounds libssh2's reading by a deadline while it lives, and restores the
  // bound before it afterwards.
  class ReadingBound {
   public:
    ReadingBound(ReceiveGate& gate, const Deadline& deadline) : gate_(gate), before_(gate.until) {
      gate_.until = deadline;
    }
    ReadingBound(const ReadingBound&) = delete;
    ReadingBound& operator=(const ReadingBound&) = delete;
    ~ReadingBound() { gate_.until = before_; }

   private:
    ReceiveGate& gate_;
    std::optional<Deadline> before_;
  };

  // `run_failing`: the run's failing state, which the failure path sets
  // before the phase that owns the session releases it.
  explicit DeviceSession(const bool& run_failing) : run_failing_(&run_failing) {}
  // A session whose calls go to `calls` (a test's scripted device).
  DeviceSession(const bool& run_failing, SessionCalls& calls) : run_failing_(&run_failing), calls_(&calls) {}
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;
  // A session released by a failing run gives its connection up first, so
  // that freeing it waits for nothing.
  ~DeviceSession();

  // Takes the socket connected to the device.
  void connected(Socket socket) { socket_ = std::move(socket); }
  // Takes the libssh2 session made for the socket, and puts it in
  // non-blocking mode with the gate's callbacks.
  void attach(SessionHandle session);

  [[nodiscard]] LIBSSH2_SESSION* raw() const { return session_.get(); }
  // The calls that the channels and the wait loop make on the session.
  [[nodiscard]] SessionCalls& calls() const { return *calls_; }
  [[nodiscard]] Socket::Native socket() const { return socket_.native(); }
  // What is known of the connection; the run tells it its phase.
  [[nodiscard]] LinkWatch& link() const { return gate_.link; }
  // Whether the run that owns the session is failing.
  [[nodiscard]] bool run_failing() const { return *run_failing_; }

  // Makes libssh2 read nothing once `deadline` has passed, until the result
  // ends (its calls then say they would block): for single calls that never
  // wait, since every loop is `drive`.
  [[nodiscard]] ReadingBound bound_reading(const Deadline& deadline) const { return {gate_, deadline}; }

  // Stops talking to a device that is gone, frozen, going down or failed a
  // step, so that every release that follows ends at once.
  void give_up() const { give_up_connection(socket(), link()); }

 private:
  const bool* run_failing_;
  Libssh2Calls libssh2_{*this};
  SessionCalls* calls_ = &libssh2_;
  Socket socket_;
  mutable ReceiveGate gate_;
  SessionHandle session_;
};

}  // namespace kr250
