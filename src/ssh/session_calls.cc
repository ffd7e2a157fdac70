/*
 * Passes each call on to libssh2, or to the socket helpers, for the session it was built on. Most
 * libssh2 codes go back unchanged, so a call that would block returns LIBSSH2_ERROR_EAGAIN and the
 * caller must wait and repeat it. Where libssh2 marks absence by a null pointer or a separate
 * query, the result becomes an empty view or optional. The object holds only a reference, so the
 * session must outlive it.
 */
#include "ssh/session_calls.h"

#include "platform/socket.h"
#include "ssh/device_session.h"

namespace kr250 {
namespace {

constexpr std::string_view exec_request = "exec";

}  // namespace

// Null covers both a failure and an open that would block; last_errno() tells them apart.
LIBSSH2_CHANNEL* Libssh2Calls::channel_open(std::string_view type, unsigned window, unsigned packet) {
  return libssh2_channel_open_ex(session_.raw(), type.data(), static_cast<unsigned>(type.size()), window, packet,
                                 nullptr, 0);
}

int Libssh2Calls::last_errno() { return libssh2_session_last_errno(session_.raw()); }

// libssh2 remembers its last error, so an old code could otherwise be taken for the outcome of a
// later call.
void Libssh2Calls::clear_last_error() { libssh2_session_set_last_error(session_.raw(), 0, nullptr); }

int Libssh2Calls::block_directions() { return libssh2_session_block_directions(session_.raw()); }

SshError Libssh2Calls::error(int rc) { return make_ssh_error(session_.raw(), rc); }

SshError Libssh2Calls::missing_object() { return missing_object_error(session_.raw()); }

std::string_view Libssh2Calls::banner() {
  const char* banner = libssh2_session_banner_get(session_.raw());
  // The view points into the session's own memory and must not outlive it; a null pointer must not
  // reach the string_view constructor.
  return banner == nullptr ? std::string_view() : std::string_view(banner);
}

int Libssh2Calls::keepalive_send(int interval_s, int* seconds_to_next) {
  // The 1 asks the device to reply, which makes the keep-alive usable as a probe. With an interval
  // of 2 and the last one sent 1 s ago, the send below does nothing and sets seconds_to_next to 1.
  libssh2_keepalive_config(session_.raw(), 1, static_cast<unsigned>(interval_s));
  return libssh2_keepalive_send(session_.raw(), seconds_to_next);
}

std::optional<std::chrono::microseconds> Libssh2Calls::round_trip() { return round_trip_estimate(session_.socket()); }

bool Libssh2Calls::nothing_in_flight() { return kr250::nothing_in_flight(session_.socket()); }

std::expected<void, IoError> Libssh2Calls::wait_socket(bool read, bool write, const Deadline& deadline) {
  // Qualified because the member of the same name hides the free function, as in
  // nothing_in_flight().
  return kr250::wait_socket(session_.socket(), read, write, deadline);
}

long long Libssh2Calls::read(LIBSSH2_CHANNEL* channel, int stream, char* buffer, std::size_t size) {
  return libssh2_channel_read_ex(channel, stream, buffer, size);
}

long long Libssh2Calls::write(LIBSSH2_CHANNEL* channel, int stream, const char* data, std::size_t size) {
  return libssh2_channel_write_ex(channel, stream, data, size);
}

unsigned long Libssh2Calls::write_window(LIBSSH2_CHANNEL* channel) {
  return libssh2_channel_window_write_ex(channel, nullptr);
}

unsigned long Libssh2Calls::queued(LIBSSH2_CHANNEL* channel) {
  // The count comes back through the pointer; the call's own result is the receive window, which
  // is not wanted here.
  unsigned long queued = 0;
  (void)libssh2_channel_window_read_ex(channel, &queued, nullptr);
  return queued;
}

int Libssh2Calls::eof(LIBSSH2_CHANNEL* channel) { return libssh2_channel_eof(channel); }

// Discards unread data of the extended streams, such as standard error, and leaves ordinary output
// queued.
long long Libssh2Calls::flush_extended(LIBSSH2_CHANNEL* channel) {
  return libssh2_channel_flush_ex(channel, LIBSSH2_CHANNEL_FLUSH_EXTENDED_DATA);
}

int Libssh2Calls::send_eof(LIBSSH2_CHANNEL* channel) { return libssh2_channel_send_eof(channel); }

int Libssh2Calls::wait_eof(LIBSSH2_CHANNEL* channel) { return libssh2_channel_wait_eof(channel); }

int Libssh2Calls::close(LIBSSH2_CHANNEL* channel) { return libssh2_channel_close(channel); }

int Libssh2Calls::wait_closed(LIBSSH2_CHANNEL* channel) { return libssh2_channel_wait_closed(channel); }

// This too can return LIBSSH2_ERROR_EAGAIN; the channel then still exists and the call must be
// repeated.
int Libssh2Calls::free(LIBSSH2_CHANNEL* channel) { return libssh2_channel_free(channel); }

// Lengths are passed explicitly, so the command needs no closing NUL. Without a command the
// message is null with length 0.
int Libssh2Calls::exec(LIBSSH2_CHANNEL* channel, std::optional<std::string_view> command) {
  return libssh2_channel_process_startup(channel, exec_request.data(), static_cast<unsigned>(exec_request.size()),
                                         command ? command->data() : nullptr,
                                         command ? static_cast<unsigned>(command->size()) : 0);
}

std::optional<int> Libssh2Calls::exit_status(LIBSSH2_CHANNEL* channel) {
  // libssh2 reports an exit status of 0 when none came: only one that
  // arrived counts.
  if (libssh2_channel_has_exit_status(channel) != 1) return std::nullopt;
  return libssh2_channel_get_exit_status(channel);
}

std::optional<std::string> Libssh2Calls::exit_signal(LIBSSH2_CHANNEL* channel) {
  // Stays null when no signal was reported, which is what the check below relies on.
  char* signal = nullptr;
  std::size_t signal_length = 0;
  libssh2_channel_get_exit_signal(channel, &signal, &signal_length, nullptr, nullptr, nullptr, nullptr);
  if (signal == nullptr) return std::nullopt;
  // Copied before the release, because libssh2 allocated the text with the session's allocator and
  // libssh2_free must return it there.
  std::string name(signal, signal_length);
  libssh2_free(session_.raw(), signal);
  return name;
}

}  // namespace kr250
