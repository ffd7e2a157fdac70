#include "channel_supply.h"

#include "command_request.h"
#include "failure.h"
#include "server_banner.h"

namespace kr250 {
namespace {

std::string_view banner_of(const DeviceSession& session) {
  const char* banner = libssh2_session_banner_get(session.raw());
  return banner == nullptr ? std::string_view() : std::string_view(banner);
}

}  // namespace

ChannelSupply::ChannelSupply(const DeviceSession& session)
    : session_(session), ahead_(keeps_idle_channels(banner_of(session))) {}

Channel ChannelSupply::take(const Deadline& deadline, std::string_view refused_hint) {
  if (auto ahead = take_requested_ahead(deadline)) return std::move(*ahead);
  // The channel of the command before, if any, has just been closed.
  auto opened = open_session_channel_after_close(session_, deadline);
  const bool refused = !opened && is_channel_refusal(opened.error());
  return check_step(std::move(opened), {.hint = refused ? refused_hint : std::string_view{}});
}

std::optional<Channel> ChannelSupply::take_requested_ahead(const Deadline& deadline) {
  if (!next_) return std::nullopt;
  ChannelOpening opening = std::move(*next_);
  next_.reset();
  auto confirmed = finish_channel_open(session_, opening, deadline);
  if (!confirmed && is_channel_refusal(confirmed.error())) return std::nullopt;
  Channel channel = check_step(std::move(confirmed));
  if (!check_step(device_ended(session_, channel, deadline))) return channel;
  // The device gave the idle channel up: it is closed on this side as well
  // before it is released, so the connection stays as it was.
  check_step(close_after_eof(session_, channel, deadline));
  return std::nullopt;
}

Channel ChannelSupply::start(std::string_view command, const Deadline& deadline, std::string_view refused_hint) {
  Channel channel = take(deadline, refused_hint);
  CommandRequest request = check_step(send_command(session_, channel, command, deadline));
  request_next(deadline);
  check_step(confirm_command(session_, channel, request, deadline));
  return channel;
}

void ChannelSupply::request_next(const Deadline& deadline) {
  if (!ahead_) return;
  // A refusal can come back at once; the channel is then asked for again
  // when its command is due. Any other failure (a request left half sent
  // when the time ran out, a lost connection) leaves the session unusable
  // and ends the run here.
  auto opening = send_channel_open(session_, deadline);
  if (!opening && is_channel_refusal(opening.error())) return;
  next_ = check_step(std::move(opening));
}

}  // namespace kr250
