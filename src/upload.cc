#include "upload.h"

#include <initializer_list>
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

// An upload whose data and closing byte have been sent.
struct SentUpload {
  const Channel& channel;
  std::string_view remote_path;
};

// Ends the uploads side by side. Each channel sees what it would see alone,
// in the same order (the sink's answer read, end-of-file sent, the device's
// end-of-file, close, the device's close), but every step is first done on
// all of them before any is waited for, so their round trips overlap: one
// round trip for all answers, one for all ends of file; the device's close
// comes with its end-of-file. The answers, and then the channels' ends, each
// within the response time-out.
void close_upload_channels(const DeviceSession& session, std::initializer_list<SentUpload> uploads,
                           std::chrono::seconds response_timeout) {
  const Deadline answered_by = Deadline::after(response_timeout);
  for (const SentUpload& u : uploads) check_step(read_stored_answer(session, u.channel, u.remote_path, answered_by));
  const Deadline ended_by = Deadline::after(response_timeout);
  for (const SentUpload& u : uploads) check_step(send_eof(session, u.channel, ended_by));
  for (const SentUpload& u : uploads) check_step(wait_eof(session, u.channel, ended_by));
  for (const SentUpload& u : uploads) check_step(close_after_eof(session, u.channel, ended_by));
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
  // The package's closing byte follows its data at once; its answer is read
  // with the key file's, so that the key channel's opening is not held up
  // by it.
  check_step(send_closing_byte(session, package_channel, Deadline::after(response_timeout)));

  // The package channel stays open, its end not yet sent, while the key file
  // goes on a second channel.
  const Channel key_channel = check_step(start_scp_upload(session, remote_key_path, upload_file_mode,
                                                          signing_key_text_size(), response_timeout));
  const std::string key_text = assemble_signing_key_text();
  check_step(write_stream(session, key_channel, std::as_bytes(std::span(key_text)), response_timeout));
  check_step(send_closing_byte(session, key_channel, Deadline::after(response_timeout)));

  print_line("40% done");

  close_upload_channels(session, {{package_channel, remote_package_path}, {key_channel, remote_key_path}},
                        response_timeout);
  return {};
}

}  // namespace kr250
