#include "upload.h"

#include <span>
#include <string>

#include "channel.h"
#include "console.h"
#include "device_session.h"
#include "failure.h"
#include "local_file.h"
#include "scp_upload.h"
#include "signing_key.h"

namespace kr250 {
namespace {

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
  ByteBuffer package;
  {
    auto file = open_read_only(local_package_path);
    if (!file) return std::unexpected(std::move(file.error()));
    package = check_step(read_to_end(*file), {.context = "err"});
  }

  const DeviceSession session =
      open_device_session(settings, [] { print_line("20% done"); });

  const Channel package_channel =
      check_step(start_scp_upload(session, remote_package_path, upload_file_mode, package.size()));
  check_step(write_all(session, package_channel, package.bytes()));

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
