// DeviceSession: an authenticated SSH connection to the device.
#pragma once

#include <libssh2.h>

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "deadline.h"
#include "io_error.h"
#include "link_watch.h"
#include "settings.h"
#include "socket.h"
#include "ssh_algorithms.h"
#include "ssh_error.h"
#include "step_error.h"

namespace kr250 {

// Owns one LIBSSH2_SESSION. Freeing it sends no SSH disconnect message: the
// device sees its channels closed and then the TCP connection closed.
class SessionHandle {
 public:
  SessionHandle() = default;
  explicit SessionHandle(LIBSSH2_SESSION* session) : session_(session) {}
  SessionHandle(SessionHandle&& other) noexcept : session_(other.session_) { other.session_ = nullptr; }
  SessionHandle& operator=(SessionHandle&& other) noexcept;
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;
  ~SessionHandle();

  [[nodiscard]] LIBSSH2_SESSION* get() const { return session_; }

 private:
  LIBSSH2_SESSION* session_ = nullptr;
};

// What the session's socket callbacks share: the receive callback lets
// libssh2 read nothing once `until` has passed (libssh2 reads every packet
// the socket holds before a call returns, so a device that sends faster than
// its packets are decrypted would otherwise hold a single call past any
// deadline), and both callbacks tell `link` what the socket said.
struct ReceiveGate {
  std::optional<Deadline> until;
  LinkWatch link;
};

// Gives a device's connection up: `link` stops counting what the socket
// says as the device's doing, and the socket is shut down, so every later
// read or write on it, and every release, ends at once.
inline void give_up_connection(Socket::Native socket, LinkWatch& link) {
  link.abandon();
  shut_down(socket);
}

// Whether the run is failing: the failure path unwinds the stack by an
// exception (failure.h), so an owner released meanwhile belongs to a phase
// that failed.
[[nodiscard]] inline bool run_failing() { return std::uncaught_exceptions() > 0; }

// What one turn of a non-blocking step came to.
enum class Turn {
  done,         // the step is complete
  would_block,  // nothing more until the socket is ready (in libssh2's direction)
  again,        // it moved on: turn again at once
};

// The socket and the libssh2 session attached to it, in non-blocking mode:
// every step on it is driven by `drive`, the one loop that waits for the
// device, and libssh2 reads from the socket through the receive gate.
// Declared socket first, so the session is freed before the gate and the
// socket. Channels opened on it must be released before it. It may be moved
// into place but not assigned over: the session must be freed before its
// socket and gate.
class DeviceSession {
 public:
  // Bounds libssh2's reading by a deadline while it lives; the bound before
  // it returns afterwards.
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

  DeviceSession(Socket socket, SessionHandle session);
  DeviceSession(DeviceSession&&) noexcept = default;
  DeviceSession& operator=(DeviceSession&&) = delete;
  // A session released by a failing run gives its connection up first, so
  // that freeing it waits for nothing.
  ~DeviceSession();

  [[nodiscard]] LIBSSH2_SESSION* raw() const { return session_.get(); }
  [[nodiscard]] Socket::Native socket() const { return socket_.native(); }
  // What is known of the connection; the run tells it its phase.
  [[nodiscard]] LinkWatch& link() const { return gate_->link; }

  // Turns `turn` (a non-blocking step: std::expected<Turn, E>) until it is
  // done or fails, by `deadline`, or by `part` (no later) when given: a turn
  // that would block waits for the socket in libssh2's direction, one that
  // moved on is turned again at once, and libssh2 reads nothing once the time
  // is up, so no single turn outlasts it. Fails with the turn's error, the
  // timed-out error once the time is up, or the lost connection in their
  // place whenever the link watch knows it; E takes each of StreamError's.
  template <class E, class TurnFn>
  [[nodiscard]] std::expected<void, E> drive(const Deadline& deadline, TurnFn&& turn,
                                             const std::optional<Deadline>& part = std::nullopt) const {
    const Deadline& until = part ? *part : deadline;
    const ReadingBound bound = bound_reading(until);
    while (true) {
      if (link().send_failed()) return std::unexpected(blame(E(send_failure())));
      std::expected<Turn, E> turned = turn();
      if (!turned) return std::unexpected(blame(std::move(turned.error())));
      if (*turned == Turn::done) return {};
      if (*turned == Turn::again && !until.passed()) continue;
      if (auto waited = wait(until); !waited) {
        return std::unexpected(blame(widen<E>(std::move(waited.error())), deadline.passed()));
      }
    }
  }

  // The record of a step that failed with `error`: the lost connection when
  // the link watch knows one, since `error` is then only its consequence;
  // with `time_is_up`, also a device that left the watch's probe unanswered.
  template <class E>
  [[nodiscard]] E blame(E error, bool time_is_up = false) const {
    const auto loss = time_is_up ? link().loss_when_time_is_up() : link().loss();
    return loss ? E(*loss) : std::move(error);
  }

  // Drives `call` (a libssh2 call on this session returning a libssh2 code)
  // until it no longer would block: success for a non-negative result, else
  // its error.
  template <class Call>
  [[nodiscard]] std::expected<void, SessionError> run(const Deadline& deadline, Call&& call) const {
    return drive<SessionError>(deadline, [&]() -> std::expected<Turn, SessionError> {
      const int rc = call();
      if (rc >= 0) return Turn::done;
      if (rc == LIBSSH2_ERROR_EAGAIN) return Turn::would_block;
      return std::unexpected(make_ssh_error(raw(), rc));
    });
  }

  // From now until the result ends, libssh2 reads nothing once `deadline`
  // has passed: its calls then say they would block. For single calls that
  // never wait; every loop is `drive`.
  [[nodiscard]] ReadingBound bound_reading(const Deadline& deadline) const { return {*gate_, deadline}; }

  // Stops talking to a device that is gone, frozen, going down or failed a
  // step: the connection is shut down, so every release that follows, which
  // would wait for the device's close, ends at once.
  void give_up() const { give_up_connection(socket(), link()); }

 private:
  // Waits until the socket is ready in the direction libssh2 last blocked
  // on (reading when it named none), or fails with the timed-out error once
  // `deadline` has passed. Inside a phase it asks a quiet device for an
  // answer as the link watch says, and fails with the loss as soon as the
  // watch counts the connection lost.
  [[nodiscard]] std::expected<void, StreamError> wait(const Deadline& deadline) const;

  // Sends an SSH keep-alive that the device must answer.
  void probe() const;

  // The error of a step on a session whose socket failed to send.
  [[nodiscard]] static IoError send_failure();

  Socket socket_;
  std::unique_ptr<ReceiveGate> gate_;
  SessionHandle session_;
};

// What the operator can do about a failed SSH handshake with libssh2's code
// `rc` (0: the wait failed or timed out): a key exchange failure (-5) means
// the device and the program share no algorithm (the hint names what this
// build takes), anything else that the device is not reachable as an SSH
// server.
[[nodiscard]] std::string handshake_hint(int rc, const SupportedAlgorithms& supported);

// Connects to the device (each address within the connect time-out),
// performs the SSH handshake, compares the device's host key with
// settings.host_key_sha256, calls `on_handshake_done` once, and logs in with
// the password; handshake and login together within the response time-out.
// Every failure ends the run through the
// failure path; what was opened so far is released on the way out. The
// password is sent only to a device whose host key matched. A log-in that
// fails other than by the password's refusal is told with `device_state`:
// what the device holds at that point of the run.
[[nodiscard]] DeviceSession open_device_session(const DeviceSettings& settings,
                                                const std::function<void()>& on_handshake_done,
                                                std::string_view device_state);

}  // namespace kr250
