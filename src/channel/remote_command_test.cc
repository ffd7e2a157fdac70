#include "channel/remote_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "channel/fake_device_test.h"
#include "records/failure.h"

namespace kr250 {
namespace {

using namespace std::chrono_literals;
using test::FakeDevice;

class RunRemoteCommand : public test::ScriptedDeviceTest {
 protected:
  // Runs the install command (or, with `reboots`, the reboot) on `d`: the
  // rendering of its failure, or "ok".
  std::string run(test::ScriptedDevice& d, bool reboots = false) {
    ChannelSupply channels(d.session);
    const RemoteCommand command{
        .text = reboots ? "reboot" : "sh /tmp/install.sh",
        .name = reboots ? "reboot command" : "install command",
        .out = [&](std::span<const std::byte> bytes) {
          stdout_seen.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        },
        .verdict = [&](const ProcessEnd& end, std::string tail) -> std::expected<void, ErrorRecord> {
          auto judged = reboots ? reboot_verdict(end, std::move(tail))
                                : command_verdict("install command", end, std::move(tail));
          if (!judged) return std::unexpected(std::move(judged.error()));
          return {};
        },
        .reboots = reboots,
    };
    auto ran = run_remote_command(channels, command, after(5s), [&] { return after(reboots ? 5s : 60s); });
    return ran ? "ok" : render(ran.error());
  }

  std::string stdout_seen;
};

// A device channel that prints a line, writes `err`, and ends with `status`
// or `signal`, closing the channel.
FakeDevice::Channel ending(std::optional<int> status, std::optional<std::string> signal = std::nullopt,
                           std::string err = "") {
  FakeDevice::Channel c;
  c.out = "installing\n";
  c.err = std::move(err);
  c.eof = true;
  c.closed = true;
  c.exit_status = status;
  c.exit_signal = std::move(signal);
  return c;
}

TEST_F(RunRemoteCommand, JudgesTheInstallByHowItEnded) {
  FakeDevice::Channel never_closed = ending(0);
  never_closed.closed = false;
  FakeDevice::Channel refused;
  refused.exec_answer = LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED;
  struct Case {
    const char* name;
    FakeDevice::Channel channel;
    std::string outcome;
  };
  const Case cases[] = {
      {"status 0", ending(0), "ok"},
      {"status 3", ending(3, std::nullopt, "cp: cannot stat 'x'\n"),
       R"r(CommandFailed { command: "install command", outcome: "exit status 3", stderr_tail: "cp: cannot stat 'x'" })r"},
      {"killed", ending(std::nullopt, "KILL"),
       R"r(CommandFailed { command: "install command", outcome: "killed by signal KILL", stderr_tail: "" })r"},
      {"no status", ending(std::nullopt),
       R"r(outcome: "ended without an exit status: the device closed the channel while the command ran")r"},
      {"output never ends", FakeDevice::Channel{}, "TimedOut"},
      {"channel never closed", never_closed,
       R"r(outcome: "unknown: waiting for its channel to close failed: )r"},
      {"exec refused", refused, "SshError { code: -22"},
  };
  for (const Case& c : cases) {
    test::ScriptedDevice d;
    d.device.channels.push_back(c.channel);
    stdout_seen.clear();
    const std::string outcome = run(d);
    EXPECT_NE(outcome.find(c.outcome), std::string::npos) << c.name << ": " << outcome;
    const bool succeeded = c.outcome == "ok";
    // Only a command that succeeded has its channel closed from this side.
    EXPECT_EQ(d.device.channels[0].close_sent, succeeded) << c.name;
    if (succeeded) {
      EXPECT_EQ(stdout_seen, "installing\n") << c.name;
    }
  }
}

TEST_F(RunRemoteCommand, TheRebootCountsADeviceThatGoesDownAsRebooted) {
  FakeDevice::Channel dropped;
  dropped.read_error = LIBSSH2_ERROR_SOCKET_RECV;
  // The device's verdict counts only once it has closed the channel.
  FakeDevice::Channel failed_not_closed = ending(1);
  failed_not_closed.closed = false;
  struct Case {
    const char* name;
    FakeDevice::Channel channel;
    std::string outcome;
    bool given_up;
  };
  const Case cases[] = {
      {"status 0", ending(0), "ok", false},
      {"killed while going down", ending(std::nullopt, "TERM"), "ok", false},
      {"closed without a status", ending(std::nullopt), "ok", false},
      {"silent until the time-out", FakeDevice::Channel{}, "ok", true},
      {"connection dropped", dropped, "ok", true},
      {"a status, the channel never closed", failed_not_closed, "ok", true},
      {"a status of its own", ending(1, std::nullopt, "reboot: Operation not permitted\n"),
       R"r(CommandFailed { command: "reboot command", outcome: "exit status 1", stderr_tail: "reboot: Operation not permitted" })r",
       false},
  };
  for (const Case& c : cases) {
    test::ScriptedDevice d;
    d.device.channels.push_back(c.channel);
    // A server that keeps idle channels is asked for the next command's
    // channel ahead; the reboot is the last command and asks for none.
    d.device.banner_text = "SSH-2.0-OpenSSH_9.2p1";
    const std::string outcome = run(d, true);
    EXPECT_NE(outcome.find(c.outcome), std::string::npos) << c.name << ": " << outcome;
    EXPECT_EQ(d.session.link().abandoned(), c.given_up) << c.name;
    EXPECT_EQ(d.device.opened(), 1) << c.name;
    EXPECT_FALSE(d.device.channels[0].close_sent) << c.name;
  }
}

}  // namespace
}  // namespace kr250
