/*
 * Pins the exact lock names, since two runs exclude each other only if they derive the same one,
 * and the text of the busy error.
 */
#include "platform/device_lock.h"

#include <gtest/gtest.h>

namespace kr250 {
namespace {

TEST(DeviceLock, NameIsAFileNameOnEveryPlatformAndOnePerAddress) {
  struct Case {
    std::string_view canonical, network, name;
  };
  // The underscore is itself escaped (_5f), so a literal one cannot pass for an escape; _480 is H
  // (48) followed by the digit 0.
  const Case cases[] = {
      {"192.168.1.20", "", "kr250-update.192.168.1.20"},
      {"192.168.1.20", "net4026531840", "kr250-update.net4026531840.192.168.1.20"},
      {"fd25:250::2", "", "kr250-update.fd25_3a250_3a_3a2"},
      {"fe80::1%eth0", "", "kr250-update.fe80_3a_3a1_25eth0"},
      {"fe80::1%ETH0", "", "kr250-update.fe80_3a_3a1_25_45_54_480"},
      {"a/../b\\c_d", "", "kr250-update.a_2f.._2fb_5cc_5fd"},
  };
  for (const Case& c : cases) EXPECT_EQ(lock_name(c.canonical, c.network), c.name) << c.canonical;

  // These differ only in the last character, which the cut to 183 drops, so only the hash
  // separates them.
  const std::string long_a(300, 'a');
  std::string long_b = long_a;
  long_b.back() = 'b';
  EXPECT_LE(lock_name(long_a, "").size(), 200u);
  EXPECT_NE(lock_name(long_a, ""), lock_name(long_b, ""));
}

TEST(DeviceLock, BusyDeviceIsToldWithWhereTheLockIs) {
  const DeviceBusy busy{"192.168.1.20", "/run/lock/kr250-update.192.168.1.20.lock"};
  EXPECT_EQ(render(busy),
            "DeviceBusy { address: \"192.168.1.20\", lock: \"/run/lock/kr250-update.192.168.1.20.lock\" }");
}

}  // namespace
}  // namespace kr250
