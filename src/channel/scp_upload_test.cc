#include "channel/scp_upload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "channel/fake_device_test.h"
#include "records/failure.h"

namespace kr250 {
namespace {

using namespace std::chrono_literals;
using test::FakeDevice;

constexpr std::string_view path = "/tmp/pk.txt";

// The device's `scp -t` on the first channel: ready once started, then
// `header_answer` once the header is in, then `stored_answer` once the data
// and the closing byte are in.
void sink(FakeDevice& device, std::size_t data_size, std::string header_answer,
          std::string stored_answer = std::string(1, '\0')) {
  device.channels.resize(1);
  FakeDevice::Channel& c = device.channels[0];
  device.script.push_back({[&c] { return c.command.has_value(); }, [&c] { c.out += '\0'; }});
  device.script.push_back({[&c] { return c.written.find('\n') != std::string::npos; },
                           [&c, header_answer] { c.out += header_answer; }});
  device.script.push_back({[&c, data_size] { return c.written.size() > c.written.find('\n') + data_size; },
                           [&c, stored_answer] { c.out += stored_answer; }});
}

class ScpUploadTest : public test::ScriptedDeviceTest {
 protected:
  // Uploads `data` to `path` as the transfer phase does, each step's wait
  // bounded as there, with `stall_s` for the stall rule: the rendering of
  // its failure, or "ok".
  std::string upload(test::ScriptedDevice& d, const std::string& data, std::chrono::seconds stall = 10s) {
    auto channel = open_session_channel(d.session, after(5s));
    if (!channel) return render(channel.error());
    ScpUpload u(std::move(*channel), path);
    const auto bytes = std::as_bytes(std::span(data));
    if (auto r = begin_scp_upload(u, 0644, data.size(), after(5s)); !r) return render(r.error());
    if (auto r = write_file_data(u, bytes, after(stall), {}); !r) return render(r.error());
    if (auto r = send_closing_byte(u, after(5s)); !r) return render(r.error());
    if (auto r = read_stored_answer(u, after(5s)); !r) return render(r.error());
    return "ok";
  }
};

TEST_F(ScpUploadTest, EachAnswerOfTheSinkIsChecked) {
  const std::string data(1024 * 1024, 'x');
  const std::string header = "C0644 1048576 pk.txt\n";
  struct Case {
    const char* name;
    std::string header_answer;
    std::string stored_answer;
    std::string outcome;
  };
  const std::string ok(1, '\0');
  const Case cases[] = {
      {"stored", ok, ok, "ok"},
      {"header refused", "\x01scp: /tmp/pk.txt: Permission denied\n", ok,
       R"r(ScpSinkError { path: "/tmp/pk.txt", status: 1, message: "scp: /tmp/pk.txt: Permission denied" })r"},
      {"not stored", ok, "\x02scp: /tmp/pk.txt: No space left on device\n",
       R"r(ScpSinkError { path: "/tmp/pk.txt", status: 2, message: "scp: /tmp/pk.txt: No space left on device" })r"},
      {"odd answer", ok, "Xwhat\n",
       R"r(ScpSinkError { path: "/tmp/pk.txt", status: 88, message: "unexpected answer to the end of the file: what" })r"},
  };
  for (const Case& c : cases) {
    test::ScriptedDevice d;
    sink(d.device, data.size(), c.header_answer, c.stored_answer);
    EXPECT_EQ(upload(d, data), c.outcome) << c.name;
    const std::string& written = d.device.channels[0].written;
    EXPECT_EQ(d.device.channels[0].command, "scp -t '/tmp/pk.txt'") << c.name;
    ASSERT_TRUE(written.starts_with(header)) << c.name;
    if (c.header_answer == ok) {
      EXPECT_TRUE(written == header + data + std::string(1, '\0')) << c.name << ": " << written.size() << " bytes";
    } else {
      // The writing stops once the sink refused the header.
      EXPECT_LT(written.size(), header.size() + data.size()) << c.name;
    }
  }
}

TEST_F(ScpUploadTest, ASinkThatEndsOrIsNotStartedSaysSo) {
  {
    test::ScriptedDevice d;
    sink(d.device, 5, {});
    d.device.script.pop_back();
    d.device.script.back().act = [&c = d.device.channels[0]] { c.eof = true; };
    EXPECT_EQ(upload(d, "hello"),
              R"r(ScpSinkError { path: "/tmp/pk.txt", status: -1, message: "the device's scp ended without answering the file header" })r");
  }
  {
    test::ScriptedDevice d;
    d.device.channels.resize(1);
    d.device.channels[0].exec_answer = LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED;
    EXPECT_NE(upload(d, "hello").find("SshError { code: -22"), std::string::npos);
  }
}

// The device must take each whole packet's worth within the stall time-out,
// which starts over each time it does.
TEST_F(ScpUploadTest, TheStallRuleTimesOutADeviceThatStopsTakingData) {
  const std::string data(256 * 1024, 'x');
  struct Case {
    const char* name;
    unsigned long returns_per_turn;
    SteadyClock::duration turn;
    bool stored;
    SteadyClock::duration least;
    SteadyClock::duration most;
  };
  const Case cases[] = {
      {"opens no window", 0, 1ms, false, 10s, 10100ms},
      {"a trickle", 1024, 1s, false, 10s, 12s},
      {"slow, a packet at a time", 32768, 4s, true, 32s, 60s},
  };
  for (const Case& c : cases) {
    test::ScriptedDevice d;
    sink(d.device, data.size(), std::string(1, '\0'));
    // Room for the header and a little more.
    d.device.channels[0].window = 64;
    d.device.channels[0].returns_per_turn = c.returns_per_turn;
    d.device.turn = c.turn;
    const auto start = test::fake_now;
    const std::string outcome = upload(d, data);
    const auto took = test::fake_now - start;
    if (c.stored) {
      EXPECT_EQ(outcome, "ok") << c.name;
    } else {
      EXPECT_NE(outcome.find("TimedOut"), std::string::npos) << c.name << ": " << outcome;
    }
    EXPECT_GE(took, c.least) << c.name;
    EXPECT_LE(took, c.most) << c.name;
  }
}

// The upload leaves a LAN's bound of the device's window unreturned, and
// more on a long round trip, so that the stream still fills the link.
TEST_F(ScpUploadTest, TheWindowBoundLimitsWhatTheDeviceHolds) {
  const std::string data(8 * 1024 * 1024, 'x');
  struct Case {
    const char* name;
    std::optional<std::chrono::microseconds> round_trip;
    unsigned long least;
    unsigned long most;
  };
  const Case cases[] = {
      {"round trip unknown", std::nullopt, 256 * 1024, 512 * 1024},
      {"LAN", 200us, 256 * 1024, 512 * 1024},
      {"a long link", 50ms, 1024 * 1024, 2 * 1024 * 1024},
  };
  for (const Case& c : cases) {
    test::ScriptedDevice d;
    sink(d.device, data.size(), std::string(1, '\0'));
    d.device.round_trip_time = c.round_trip;
    // The device takes in a quarter of its window on each of its turns.
    d.device.channels[0].returns_per_turn = 512 * 1024;
    EXPECT_EQ(upload(d, data), "ok") << c.name;
    const unsigned long held = d.device.channels[0].most_unreturned;
    EXPECT_GE(held, c.least) << c.name;
    EXPECT_LE(held, c.most) << c.name;
  }
}

}  // namespace
}  // namespace kr250
