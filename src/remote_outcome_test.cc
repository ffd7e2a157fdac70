/*
 * Checks the verdicts on ended commands and the advice given for failures. Three small builders
 * make the ways a device can report an end: a status, a signal, or nothing. The same `ProcessEnd`
 * can mean opposite things to the two verdict functions: a signal or a missing status fails an
 * unpack or install but counts as success for a reboot. The hint test builds its `CommandFailed`
 * records directly, without going through a verdict.
 */
#include "remote_outcome.h"

#include <gtest/gtest.h>

namespace kr250 {
namespace {

ProcessEnd status(int s) { return {s, std::nullopt}; }
ProcessEnd signal(std::string name) { return {std::nullopt, std::move(name)}; }
// Both members empty: the channel closed with no word on how the command ended.
const ProcessEnd no_report{};

TEST(CommandVerdict, OnlyAnExitStatusOfZeroIsSuccess) {
  struct Case {
    const char* name;
    std::string_view command;
    ProcessEnd end;
    const char* failure;  // the outcome shown, or nullptr for success
    bool end_unknown;
  };
  // The row with status 0 and signal TERM fixes the precedence: the signal decides. `end_unknown`
  // is true just in the rows without any report, since there the command may still be running.
  const Case cases[] = {
      {"unpack status 0", "unpack command", status(0), nullptr, false},
      {"unpack status 2", "unpack command", status(2), "exit status 2", false},
      {"unpack killed", "unpack command", signal("KILL"), "killed by signal KILL", false},
      {"unpack channel closed without status",
       "unpack command", no_report,
       "ended without an exit status: the device closed the channel while the command ran", true},
      {"install status 0", "install command", status(0), nullptr, false},
      {"install status 3", "install command", status(3), "exit status 3", false},
      {"install signal with status", "install command", {0, "TERM"}, "killed by signal TERM", false},
      {"install channel closed without status",
       "install command", no_report,
       "ended without an exit status: the device closed the channel while the command ran", true},
  };
  for (const Case& c : cases) {
    const auto verdict = command_verdict(c.command, c.end, "tail");
    if (c.failure == nullptr) {
      EXPECT_TRUE(verdict.has_value()) << c.name;
      // A successful verdict holds no error, so the checks below must not run for it.
      continue;
    }
    // An ASSERT leaves the test at once, which keeps `error()` from being called on a success.
    ASSERT_FALSE(verdict.has_value()) << c.name;
    EXPECT_EQ(verdict.error().command, c.command) << c.name;
    EXPECT_EQ(verdict.error().outcome, c.failure) << c.name;
    EXPECT_EQ(verdict.error().stderr_tail, "tail") << c.name;
    EXPECT_EQ(verdict.error().end_unknown, c.end_unknown) << c.name;
  }
}

TEST(RebootVerdict, OnlyAnExitStatusOfItsOwnFailsTheReboot) {
  struct Case {
    const char* name;
    ProcessEnd end;
    bool rebooting;
  };
  const Case cases[] = {
      {"status 0", status(0), true},
      {"killed as the device goes down", signal("TERM"), true},
      {"channel closed without status", no_report, true},
      {"reboot not found", status(127), false},
  };
  for (const Case& c : cases) {
    const auto verdict = reboot_verdict(c.end, "reboot: not found");
    EXPECT_EQ(verdict.has_value(), c.rebooting) << c.name;
    // With the expected verdicts, the row with status 127 alone gets in here, so its outcome text
    // can be written out.
    if (!verdict) {
      EXPECT_EQ(verdict.error().outcome, "exit status 127") << c.name;
    }
  }
}

TEST(CommandFailedHint, TellsWhatTheDeviceHolds) {
  struct Case {
    const char* name;
    CommandFailed failure;
    // Fragments that must occur somewhere in the hint; the wording around them may change freely.
    std::vector<std::string> says;
  };
  // Rows that leave out the fourth member get `end_unknown` false from its default, and so the
  // hint for a known end.
  const Case cases[] = {
      {"install failed", {"install command", "exit status 3", ""}, {"did not succeed", "not rebooted"}},
      {"reboot failed", {"reboot command", "exit status 127", ""}, {"release is installed", "reboot it by hand"}},
      {"unpack channel closed early",
       {"unpack command", "ended without an exit status", "", true},
       {"unpack command is probably still running", "ChannelTimeout", "install did not start", "wait for"}},
      {"install channel closed early",
       {"install command", "ended without an exit status", "", true},
       {"install command is probably still running", "ChannelTimeout", "not rebooted", "check the device"}},
  };
  for (const Case& c : cases) {
    const std::string hint = hint_for(c.failure);
    for (const std::string& part : c.says) EXPECT_NE(hint.find(part), std::string::npos) << c.name << ": " << hint;
  }
}

}  // namespace
}  // namespace kr250
