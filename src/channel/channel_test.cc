#include "channel/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "channel/fake_device_test.h"

namespace kr250 {
namespace {

using namespace std::chrono_literals;

class ChannelTest : public test::ScriptedDeviceTest {};

// Releasing a channel never waits for the device: a failing run gives the
// connection up before the channel is freed, and a channel the device has
// not closed is freed only once the connection is given up.
TEST_F(ChannelTest, ReleaseGivesTheConnectionUpUnlessTheDeviceClosedTheChannel) {
  struct Case {
    const char* name;
    bool failing;
    bool device_closed;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"closed, the run going on", false, true, {"open 0", "free 0"}},
      {"not closed", false, false, {"open 0", "free 0", "free 0 given up"}},
      {"closed, the run failing", true, true, {"open 0", "free 0 given up"}},
      {"not closed, the run failing", true, false, {"open 0", "free 0 given up"}},
  };
  for (const Case& c : cases) {
    test::ScriptedDevice d;
    d.device.channels.resize(1);
    d.device.channels[0].closed = c.device_closed;
    {
      auto channel = open_session_channel(d.session, after(5s));
      ASSERT_TRUE(channel) << c.name;
      d.failing = c.failing;
    }
    EXPECT_EQ(d.device.log, c.log) << c.name;
    EXPECT_EQ(d.session.link().abandoned(), c.failing || !c.device_closed) << c.name;
  }
}

TEST_F(ChannelTest, ARefusedChannelIsAskedForOnceMoreRightAfterAClose) {
  struct Case {
    const char* name;
    int refusals;
    bool opened;
  };
  const Case cases[] = {{"the close not yet counted", 1, true}, {"refused again", 2, false}};
  for (const Case& c : cases) {
    test::ScriptedDevice d;
    d.device.refused_opens = c.refusals;
    d.device.channels.resize(1);
    d.device.channels[0].closed = true;
    auto opened = open_session_channel_after_close(d.session, after(5s));
    EXPECT_EQ(opened.has_value(), c.opened) << c.name;
    if (!opened) {
      EXPECT_TRUE(is_channel_refusal(opened.error())) << c.name;
    }
  }
}

}  // namespace
}  // namespace kr250
