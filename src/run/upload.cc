#include "run/upload.h"

#include <functional>
#include <initializer_list>
#include <span>
#include <string>

#include "channel/channel.h"
#include "channel/device_contract.h"
#include "channel/scp_upload.h"
#include "platform/console.h"
#include "platform/local_file.h"
#include "run/check_step.h"
#include "settings/signing_key.h"
#include "ssh/device_session.h"
#include "ssh/login.h"

namespace kr250 {
namespace {

// Ends the uploads side by side, each step done on all of them before any
// is waited for, so that their answers and closes come back in about one
// round trip; each channel still sees its own steps in the order it would
// alone, and a file the device did not store fails the run. The ends of
// file, the answers and the channels' ends each get a response time-out.
void close_upload_channels(std::initializer_list<ScpUpload*> uploads,
                           const std::function<Deadline()>& response, RunState& run) {
  const Deadline eof_sent_by = response();
  for (const ScpUpload* u : uploads) check_step(u->channel.send_eof(eof_sent_by), run);
  const Deadline answered_by = response();
  for (ScpUpload* u : uploads) check_step(read_stored_answer(*u, answered_by), run);
  const Deadline ended_by = response();
  for (const ScpUpload* u : uploads) check_step(u->channel.wait_eof(ended_by), run);
  for (const ScpUpload* u : uploads) check_step(u->channel.close_after_eof(ended_by), run);
}

}  // namespace

std::expected<void, ErrorRecord> upload(const DeviceSettings& settings, RunState& run,
                                        const UploadProgress& progress) {
  ByteBuffer package;
  {
    auto file = open_read_only(local_package_path);
    if (!file) return std::unexpected(ErrorRecord(std::move(file.error()), step::OpeningPackage{}));
    package = check_step(read_to_end(*file), run, "err");
  }

  DeviceSession session(run.failing);
  check_step(open_device_session(session, settings, [&run] { check_printed(print_line("20% done"), run); }), run);

  const std::function<Deadline()> response = [&] { return Deadline::after(settings.response_timeout); };
  const std::uint64_t total = package.size();
  session.link().enter(RunPhase::transfer, settings.response_timeout);
  session.link().package_progress(0, total);
  const Deadline package_begun_by = response();
  ScpUpload package_upload(check_step(open_session_channel(session, package_begun_by), run), remote_package_path);
  check_step(begin_scp_upload(package_upload, upload_file_mode, package.size(), package_begun_by), run);
  const WriteProgress package_progress = [&](std::uint64_t sent) {
    session.link().package_progress(sent, total);
    if (progress) progress(sent, total);
  };
  check_step(write_file_data(package_upload, package.bytes(), response(), package_progress), run);
  // The package's closing byte follows its data at once, and its answer is
  // read with the key file's so that it does not hold up the key channel;
  // the header's acceptance, awaited now, costs no wait once the package
  // took longer than a round trip to send.
  check_step(send_closing_byte(package_upload, response()), run);
  check_step(await_header_accepted(package_upload, response()), run);

  // The package channel stays open, its end not yet sent, while the key file
  // goes on a second channel. A device that allows one session channel at a
  // time refuses that one: the package's upload is then ended first (its
  // answer, ends of file and closes), and the channel asked for again.
  Deadline key_begun_by = response();
  auto key_channel = open_session_channel(session, key_begun_by);
  const bool package_ended = !key_channel && is_channel_refusal(key_channel.error());
  if (package_ended) {
    close_upload_channels({&package_upload}, response, run);
    key_begun_by = response();
    key_channel = open_session_channel_after_close(session, key_begun_by);
  }
  // The key text follows its header without waiting for the sink's answers:
  // it begins with its armor header line, which a sink that refused the
  // header reads as a bad protocol line and ends on.
  ScpUpload key_upload(check_step(std::move(key_channel), run), remote_key_path);
  check_step(begin_scp_upload(key_upload, upload_file_mode, signing_key_text_size(), key_begun_by), run);
  const std::string key_text = assemble_signing_key_text();
  check_step(key_upload.channel.write_whole(std::as_bytes(std::span(key_text)), response()), run);
  check_step(send_closing_byte(key_upload, response()), run);

  check_printed(print_line("40% done"), run);

  if (package_ended) {
    close_upload_channels({&key_upload}, response, run);
  } else {
    close_upload_channels({&package_upload, &key_upload}, response, run);
  }
  run.device = DeviceState::package_sent;
  return {};
}

}  // namespace kr250
