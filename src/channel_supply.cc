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
  if (next_) {
    auto early = finish_channel_open(session_, *next_, deadline);
    next_.reset();
    if (early) return std::move(*early);
  }
  return check_step(open_session_channel(session_, deadline), {.hint = refused_hint});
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
  // when its command is due.
  auto opening = send_channel_open(session_, deadline);
  if (opening) next_ = std::move(*opening);
}

}  // namespace kr250
