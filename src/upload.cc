#include "upload.h"

#include <span>
#include <string>
#include <vector>

#include "channel.h"
#include "console.h"
#include "device_session.h"
#include "failure.h"
#include "local_file.h"
#include "remote_outcome.h"
#include "signing_key.h"

namespace kr250 {
namespace {

// The longest message line accepted from the device's scp.
constexpr std::size_t max_sink_message = 1024;

// libssh2 sends the file data but not the protocol's closing NUL byte, and
// never reads the sink's answer; without them the device's scp takes every
// upload as cut off, and an error such as a full disk goes unnoticed. So the
// NUL byte is sent here and the sink's status read: 0 means the file is
// stored; 1 or 2 come with a message line.
std::expected<void, ScpSinkError> confirm_stored(const DeviceSession& session, const Channel& channel,
                                                 std::string_view remote_path) {
  const auto sink_error = [&](std::int32_t status, std::string message) {
    return std::unexpected(ScpSinkError{std::string(remote_path), status, std::move(message)});
  };
  constexpr std::byte end_of_file_data[1] = {std::byte{0}};
  if (auto written = write_all(session, channel, end_of_file_data); !written) {
    return sink_error(-1, "the end of the file could not be sent: " + render_short(written.error()));
  }
  char status = 0;
  const auto got = libssh2_channel_read_ex(channel.get(), 0, &status, 1);
  if (got < 0) {
    return sink_error(-1, "no answer from the device's scp: " +
                              make_ssh_error(session.raw(), static_cast<int>(got)).msg);
  }
  if (got == 0) return sink_error(-1, "the device's scp ended without confirming the file");
  if (status == 0) return {};
  std::string message;
  char c = 0;
  while (message.size() < max_sink_message && libssh2_channel_read_ex(channel.get(), 0, &c, 1) == 1 &&
         c != '\n') {
    message.push_back(c);
  }
  return sink_error(static_cast<unsigned char>(status), std::move(message));
}

// Confirms the upload with the device's scp, then ends it: end-of-file, the
// device's end-of-file, close, the device's close.
void close_upload_channel(const DeviceSession& session, const Channel& channel,
                          std::string_view remote_path) {
  check_step(confirm_stored(session, channel, remote_path));
  check_step(ssh_result(session.raw(), libssh2_channel_send_eof(channel.get())));
  check_step(ssh_result(session.raw(), libssh2_channel_wait_eof(channel.get())));
  check_step(ssh_result(session.raw(), libssh2_channel_close(channel.get())));
  check_step(ssh_result(session.raw(), libssh2_channel_wait_closed(channel.get())));
}

}  // namespace

std::expected<void, IoError> upload(const DeviceSettings& settings) {
  std::vector<std::byte> package;
  {
    auto file = open_read_only(local_package_path);
    if (!file) return std::unexpected(std::move(file.error()));
    package = check_step(read_to_end(*file), {.context = "err"});
  }

  const DeviceSession session =
      open_device_session(settings, [] { print_line("20% done"); });

  const Channel package_channel =
      check_step(start_scp_upload(session, remote_package_path, upload_file_mode, package.size()));
  check_step(write_all(session, package_channel, package));

  // The package channel stays open, its end not yet sent, while the key file
  // goes on a second channel.
  const Channel key_channel = check_step(
      start_scp_upload(session, remote_key_path, upload_file_mode, signing_key_text_size()));
  const std::string key_text = assemble_signing_key_text();
  check_step(write_all(session, key_channel, std::as_bytes(std::span(key_text))));

  print_line("40% done");

  close_upload_channel(session, package_channel, remote_package_path);
  close_upload_channel(session, key_channel, remote_key_path);
  return {};
}

}  // namespace kr250
