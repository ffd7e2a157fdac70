#include "channel.h"

#include <array>
#include <exception>
#include <string>

namespace kr250 {
namespace {

constexpr unsigned channel_window = 2 * 1024 * 1024;
constexpr unsigned channel_packet = 32768;

// Switches a session to non-blocking mode for the lifetime of the guard.
class NonBlocking {
 public:
  explicit NonBlocking(LIBSSH2_SESSION* session) : session_(session) {
    libssh2_session_set_blocking(session_, 0);
  }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;
  ~NonBlocking() { libssh2_session_set_blocking(session_, 1); }

 private:
  LIBSSH2_SESSION* session_;
};

}  // namespace

Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    if (channel_ != nullptr) libssh2_channel_free(channel_);
    session_ = other.session_;
    socket_ = other.socket_;
    channel_ = other.channel_;
    other.channel_ = nullptr;
  }
  return *this;
}

Channel::~Channel() {
  if (channel_ == nullptr) return;
  if (std::uncaught_exceptions() == 0) {
    libssh2_channel_free(channel_);
    return;
  }
  // Unwinding from a failure: the device may be what failed, so its close is
  // waited for only briefly. A device that does not close in that time is
  // not answering at all: the connection is shut down, so the channel is
  // freed and every later release ends at once.
  const long configured = libssh2_session_get_timeout(session_);
  libssh2_session_set_timeout(session_, configured > 0 && configured < release_wait_ms ? configured
                                                                                      : release_wait_ms);
  if (libssh2_channel_free(channel_) < 0) {
    shut_down(socket_);
    libssh2_channel_free(channel_);
  }
}

std::expected<Channel, SshError> open_session_channel(const DeviceSession& session) {
  constexpr std::string_view type = "session";
  LIBSSH2_CHANNEL* channel =
      libssh2_channel_open_ex(session.raw(), type.data(), static_cast<unsigned>(type.size()),
                              channel_window, channel_packet, nullptr, 0);
  if (channel == nullptr) return std::unexpected(missing_object_error(session.raw()));
  return Channel(session, channel);
}

std::expected<void, IoError> write_all(const DeviceSession& session, const Channel& channel,
                                       std::span<const std::byte> data) {
  while (!data.empty()) {
    const auto written = libssh2_channel_write_ex(
        channel.get(), 0, reinterpret_cast<const char*>(data.data()), data.size());
    if (written < 0) {
      return std::unexpected(io_error_from_ssh(make_ssh_error(session.raw(), static_cast<int>(written))));
    }
    if (written == 0) {
      return std::unexpected(fixed_io_error(ErrorKind::write_zero, "failed to write whole buffer"));
    }
    data = data.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, SshError> start_command(const DeviceSession& session, const Channel& channel,
                                            std::string_view command) {
  auto text = c_string_for_libssh2(command);
  if (!text) return std::unexpected(std::move(text.error()));
  constexpr std::string_view request = "exec";
  return ssh_result(session.raw(),
                    libssh2_channel_process_startup(channel.get(), request.data(),
                                                    static_cast<unsigned>(request.size()),
                                                    text->data(), static_cast<unsigned>(text->size())));
}

std::expected<void, IoError> drain_output(const DeviceSession& session, const Channel& channel,
                                          const OutputSink& out, const OutputSink& err,
                                          std::chrono::steady_clock::time_point deadline) {
  // In blocking mode a read of one stream waits for that stream alone, while
  // unread data of the other fills the window; so both streams are polled
  // without blocking, and the socket is waited on when neither has data.
  const NonBlocking non_blocking(session.raw());
  std::array<std::byte, 32768> buffer{};
  while (true) {
    bool progressed = false;
    for (const int stream : {0, SSH_EXTENDED_DATA_STDERR}) {
      const OutputSink& sink = stream == 0 ? out : err;
      while (true) {
        const auto got = libssh2_channel_read_ex(channel.get(), stream,
                                                 reinterpret_cast<char*>(buffer.data()), buffer.size());
        if (got == LIBSSH2_ERROR_EAGAIN || got == 0) break;
        if (got < 0) {
          return std::unexpected(io_error_from_ssh(make_ssh_error(session.raw(), static_cast<int>(got))));
        }
        sink(std::span(buffer.data(), static_cast<std::size_t>(got)));
        progressed = true;
      }
    }
    if (libssh2_channel_eof(channel.get()) == 1) return {};
    if (progressed) continue;
    const int directions = libssh2_session_block_directions(session.raw());
    auto waited = wait_socket(session.socket(),
                              (directions & LIBSSH2_SESSION_BLOCK_INBOUND) != 0 || directions == 0,
                              (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0, deadline);
    if (!waited) return std::unexpected(std::move(waited.error()));
  }
}

}  // namespace kr250
