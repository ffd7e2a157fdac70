/*
 * Checks keeps_idle_channels against a table of server banners, in one test that loops over the
 * rows; it needs only the banner text, no session or device.
 */
#include "channel/channel_supply.h"

#include <gtest/gtest.h>

namespace kr250 {
namespace {

TEST(KeepsIdleChannels, ByServerBanner) {
  struct Case {
    const char* name;
    const char* banner;
    bool keeps;
  };
  // The rows sit on both edges of the affected range, so a bound moved by one release fails:
  // 2022.81 is true and 2022.82 false, 2024.85 is false and 2024.86 true. A Dropbear version that
  // breaks off or is no number must give false, the cautious answer.
  const Case cases[] = {
      {"OpenSSH", "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3", true},
      {"Debian 11's OpenSSH", "SSH-2.0-OpenSSH_8.4p1 Debian-5+deb11u7", true},
      {"Debian 13's OpenSSH", "SSH-2.0-OpenSSH_10.0p2 Debian-7+deb13u4", true},
      {"another server", "SSH-2.0-AsyncSSH_2.13.0", true},
      {"Debian 11's Dropbear", "SSH-2.0-dropbear_2020.81", true},
      {"Dropbear before the early close", "SSH-2.0-dropbear_2022.81", true},
      {"first Dropbear with the early close", "SSH-2.0-dropbear_2022.82", false},
      {"Debian 12's Dropbear", "SSH-2.0-dropbear_2022.83", false},
      {"last Dropbear with the early close", "SSH-2.0-dropbear_2024.85", false},
      {"Dropbear with the fix", "SSH-2.0-dropbear_2024.86", true},
      {"later Dropbear", "SSH-2.0-dropbear_2025.88", true},
      {"Debian 13's Dropbear", "SSH-2.0-dropbear_2025.89", true},
      {"Dropbear in capitals", "SSH-2.0-Dropbear_2022.83", false},
      {"Dropbear without a version", "SSH-2.0-dropbear", false},
      {"Dropbear with a version that cannot be read", "SSH-2.0-dropbear_v2", false},
      {"Dropbear with a cut version", "SSH-2.0-dropbear_2023.", false},
      {"empty banner", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keeps_idle_channels(c.banner), c.keeps) << c.name << ": " << c.banner;
  }
}

}  // namespace
}  // namespace kr250
