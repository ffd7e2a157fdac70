// SessionCalls: the calls that the channel, command and SCP code and the
// wait loop make on a session, behind one interface: libssh2 on the
// session's socket (Libssh2Calls), or the scripted device of the unit tests
// (channel/fake_device_test.h). Each call means what the libssh2 call of
// its name means, in non-blocking mode.
#pragma once

#include <libssh2.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/deadline.h"
#include "records/io_error.h"
#include "records/ssh_error.h"

namespace kr250 {

class DeviceSession;

class SessionCalls {
 public:
  virtual ~SessionCalls() = default;

  // The session's.
  virtual LIBSSH2_CHANNEL* channel_open(std::string_view type, unsigned window, unsigned packet) = 0;
  virtual int last_errno() = 0;
  virtual void clear_last_error() = 0;
  virtual int block_directions() = 0;
  // make_ssh_error and missing_object_error on the session.
  virtual SshError error(int rc) = 0;
  virtual SshError missing_object() = 0;
  // The device's identification string; empty when none came.
  virtual std::string_view banner() = 0;
  // Sends a keep-alive unless one went out less than `interval_s` ago.
  virtual int keepalive_send(int interval_s, int* seconds_to_next) = 0;

  // The socket's (platform/socket.h).
  virtual std::optional<std::chrono::microseconds> round_trip() = 0;
  virtual bool nothing_in_flight() = 0;
  virtual std::expected<void, IoError> wait_socket(bool read, bool write, const Deadline& deadline) = 0;

  // A channel's.
  virtual long long read(LIBSSH2_CHANNEL* channel, int stream, char* buffer, std::size_t size) = 0;
  virtual long long write(LIBSSH2_CHANNEL* channel, int stream, const char* data, std::size_t size) = 0;
  virtual unsigned long write_window(LIBSSH2_CHANNEL* channel) = 0;
  // The bytes received and not yet read, on every stream.
  virtual unsigned long queued(LIBSSH2_CHANNEL* channel) = 0;
  virtual int eof(LIBSSH2_CHANNEL* channel) = 0;
  virtual long long flush_extended(LIBSSH2_CHANNEL* channel) = 0;
  virtual int send_eof(LIBSSH2_CHANNEL* channel) = 0;
  virtual int wait_eof(LIBSSH2_CHANNEL* channel) = 0;
  virtual int close(LIBSSH2_CHANNEL* channel) = 0;
  virtual int wait_closed(LIBSSH2_CHANNEL* channel) = 0;
  virtual int free(LIBSSH2_CHANNEL* channel) = 0;
  // An "exec" request with `command`; with none, looks for the answer to the
  // request already sent.
  virtual int exec(LIBSSH2_CHANNEL* channel, std::optional<std::string_view> command) = 0;
  virtual std::optional<int> exit_status(LIBSSH2_CHANNEL* channel) = 0;
  virtual std::optional<std::string> exit_signal(LIBSSH2_CHANNEL* channel) = 0;
};

// libssh2 itself, on a DeviceSession's libssh2 session and socket.
class Libssh2Calls final : public SessionCalls {
 public:
  explicit Libssh2Calls(const DeviceSession& session) : session_(session) {}

  LIBSSH2_CHANNEL* channel_open(std::string_view type, unsigned window, unsigned packet) override;
  int last_errno() override;
  void clear_last_error() override;
  int block_directions() override;
  SshError error(int rc) override;
  SshError missing_object() override;
  std::string_view banner() override;
  int keepalive_send(int interval_s, int* seconds_to_next) override;
  std::optional<std::chrono::microseconds> round_trip() override;
  bool nothing_in_flight() override;
  std::expected<void, IoError> wait_socket(bool read, bool write, const Deadline& deadline) override;
  long long read(LIBSSH2_CHANNEL* channel, int stream, char* buffer, std::size_t size) override;
  long long write(LIBSSH2_CHANNEL* channel, int stream, const char* data, std::size_t size) override;
  unsigned long write_window(LIBSSH2_CHANNEL* channel) override;
  unsigned long queued(LIBSSH2_CHANNEL* channel) override;
  int eof(LIBSSH2_CHANNEL* channel) override;
  long long flush_extended(LIBSSH2_CHANNEL* channel) override;
  int send_eof(LIBSSH2_CHANNEL* channel) override;
  int wait_eof(LIBSSH2_CHANNEL* channel) override;
  int close(LIBSSH2_CHANNEL* channel) override;
  int wait_closed(LIBSSH2_CHANNEL* channel) override;
  int free(LIBSSH2_CHANNEL* channel) override;
  int exec(LIBSSH2_CHANNEL* channel, std::optional<std::string_view> command) override;
  std::optional<int> exit_status(LIBSSH2_CHANNEL* channel) override;
  std::optional<std::string> exit_signal(LIBSSH2_CHANNEL* channel) override;

 private:
  const DeviceSession& session_;
};

}  // namespace kr250
