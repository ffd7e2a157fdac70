#include "channel/channel_supply.h"

#include <algorithm>
#include <cctype>


namespace kr250 {
namespace {

// Reads the decimal number at the front of `text`, and moves past it.
std::optional<int> take_number(std::string_view& text) {
  int value = 0;
  std::size_t digits = 0;
  while (digits < text.size() && digits < 6 && std::isdigit(static_cast<unsigned char>(text[digits])) != 0) {
    value = value * 10 + (text[digits] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

bool keeps_idle_channels(std::string_view server_banner) {
  constexpr std::string_view dropbear = "dropbear";
  std::size_t at = 0;
  while (at < server_banner.size() && !starts_with_ignoring_case(server_banner.substr(at), dropbear)) ++at;
  if (at == server_banner.size()) return true;
  // "dropbear_2022.83"
  std::string_view version = server_banner.substr(at + dropbear.size());
  if (version.empty() || version.front() != '_') return false;
  version.remove_prefix(1);
  const auto year = take_number(version);
  if (!year || version.empty() || version.front() != '.') return false;
  version.remove_prefix(1);
  const auto release = take_number(version);
  if (!release) return false;
  const int number = *year * 100 + *release;
  return number < 202282 || number > 202485;
}

ChannelSupply::ChannelSupply(const DeviceSession& session)
    : session_(session), ahead_(keeps_idle_channels(session.calls().banner())) {}

std::expected<Channel, ErrorRecord> ChannelSupply::take(const Deadline& deadline) {
  auto ahead = take_requested_ahead(deadline);
  if (!ahead) return std::unexpected(std::move(ahead.error()));
  if (*ahead) return std::move(**ahead);
  // The channel of the command before, if any, has just been closed.
  return open_session_channel_after_close(session_, deadline);
}

std::expected<std::optional<Channel>, ErrorRecord> ChannelSupply::take_requested_ahead(const Deadline& deadline) {
  if (!next_) return std::optional<Channel>();
  // The channel stays in next_ until it is handed out or closed, so that a
  // failure releases it with the supply, after the diagnostic.
  auto confirmed = finish_channel_open(session_, *next_, deadline);
  if (!confirmed && is_channel_refusal(confirmed.error())) {
    next_.reset();
    return std::optional<Channel>();
  }
  if (!confirmed) return std::unexpected(std::move(confirmed.error()));
  next_->opened = std::move(*confirmed);
  auto ended = next_->opened->device_ended(deadline);
  if (!ended) return std::unexpected(std::move(ended.error()));
  if (!*ended) {
    std::optional<Channel> channel = std::move(next_->opened);
    next_.reset();
    return channel;
  }
  // The device gave the idle channel up: this side closes it too before it
  // is released, so the connection stays as it was.
  if (auto closed = next_->opened->close_after_eof(deadline); !closed) {
    return std::unexpected(std::move(closed.error()));
  }
  next_.reset();
  return std::optional<Channel>();
}

std::expected<Channel, ErrorRecord> ChannelSupply::start(std::string_view command, const Deadline& deadline,
                                                         bool another_follows) {
  auto channel = take(deadline);
  if (!channel) return channel;
  auto request = channel->send_command(command, deadline);
  if (!request) return std::unexpected(std::move(request.error()));
  if (another_follows) {
    if (auto next = request_next(deadline); !next) return std::unexpected(std::move(next.error()));
  }
  if (auto confirmed = channel->confirm_command(*request, deadline); !confirmed) {
    return std::unexpected(std::move(confirmed.error()));
  }
  return channel;
}

std::expected<void, ErrorRecord> ChannelSupply::request_next(const Deadline& deadline) {
  if (!ahead_) return {};
  // A refusal can come back at once; the channel is then asked for again
  // when its command is due. Any other failure (a request left half sent
  // when the time ran out, a lost connection) leaves the session unusable.
  auto opening = send_channel_open(session_, deadline);
  if (!opening && is_channel_refusal(opening.error())) return {};
  if (!opening) return std::unexpected(std::move(opening.error()));
  next_ = std::move(*opening);
  return {};
}

}  // namespace kr250
