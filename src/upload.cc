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
// The sink's answer, and then the channel's end, each within the response
// time-out.
void close_upload_channel(const DeviceSession& session, const Channel& channel,
                          std::string_view remote_path, std::chrono::seconds response_timeout) {
  check_step(confirm_stored(session, channel, remote_path, Deadline::after(response_timeout)));
  check_step(close_channel(session, channel, Deadline::after(response_timeout)));
}

}  // namespace

std::expected<void, IoError> upload(const DeviceSettings& settings, const UploadProgress& progress) {
  ByteBuffer package;
  {
    auto file = open_read_only(local_package_path);
    if (!file) return std::unexpected(std::move(file.error()));
    package = check_step(read_to_end(*file), {.context = "err"});
  }

  const DeviceSession session =
      open_device_session(settings, [] { print_line("20% done"); });

  const auto response_timeout = settings.response_timeout;
  const Channel package_channel = check_step(
      start_scp_upload(session, remote_package_path, upload_file_mode, package.size(), response_timeout));
  const std::uint64_t total = package.size();
  const WriteProgress package_progress = [&](std::uint64_t sent) {
    if (progress) progress(sent, total);
  };
  check_step(write_stream(session, package_channel, package.bytes(), response_timeout, package_progress));

  // The package channel stays open, its end not yet sent, while the key file
  // goes on a second channel.
  const Channel key_channel = check_step(start_scp_upload(session, remote_key_path, upload_file_mode,
                                                          signing_key_text_size(), response_timeout));
  const std::string key_text = assemble_signing_key_text();
  check_step(write_stream(session, key_channel, std::as_bytes(std::span(key_text)), response_timeout));

  print_line("40% done");

  close_upload_channel(session, package_channel, remote_package_path, response_timeout);
  close_upload_channel(session, key_channel, remote_key_path, response_timeout);
  return {};
}

}  // namespace kr250
