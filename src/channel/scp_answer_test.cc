#include "channel/scp_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kr250 {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> pieces;  // as they arrive
  ScpAnswer::State state;
  std::uint8_t status;
  std::string message;
  std::size_t taken;  // bytes of all pieces that belong to the answer
};

std::string bytes(std::initializer_list<char> head, std::string tail = "") {
  return std::string(head) + tail;
}

const std::string long_line(max_scp_message + 10, 'x');

const Case cases[] = {
    {"nothing-yet", {}, ScpAnswer::State::need_more, 0, "", 0},
    {"accepted", {bytes({'\0'})}, ScpAnswer::State::accepted, 0, "", 1},
    {"accepted-leaves-what-follows", {bytes({'\0'}, "C0644")}, ScpAnswer::State::accepted, 0, "", 1},
    {"warning-in-one-piece", {bytes({'\1'}, "scp: /tmp/x: No space left on device\n")},
     ScpAnswer::State::refused, 1, "scp: /tmp/x: No space left on device", 38},
    {"fatal-one-byte-at-a-time", {bytes({'\2'}), "b", "a", "d", "\n"}, ScpAnswer::State::refused, 2, "bad", 5},
    {"message-without-its-line-end", {bytes({'\1'}, "half a line")}, ScpAnswer::State::need_more, 1,
     "half a line", 12},
    {"status-alone", {bytes({'\2'})}, ScpAnswer::State::need_more, 2, "", 1},
    {"empty-message", {bytes({'\1'}, "\n")}, ScpAnswer::State::refused, 1, "", 2},
    {"unexpected-status", {"Xoops\n"}, ScpAnswer::State::refused, 'X', "oops", 6},
    {"line-end-leaves-what-follows", {bytes({'\1'}, "no\n\0")}, ScpAnswer::State::refused, 1, "no", 4},
    {"message-cut-at-its-bound", {bytes({'\1'}, long_line)}, ScpAnswer::State::refused, 1,
     std::string(max_scp_message, 'x'), 1 + max_scp_message},
    {"empty-pieces-change-nothing", {"", bytes({'\1'}), "", "a\n"}, ScpAnswer::State::refused, 1, "a", 3},
};

class ScpAnswerTable : public ::testing::TestWithParam<Case> {};

TEST_P(ScpAnswerTable, ReadsTheAnswerAsItArrives) {
  const Case& c = GetParam();
  ScpAnswer answer;
  std::size_t taken = 0;
  for (const std::string& piece : c.pieces) {
    taken += answer.feed(std::as_bytes(std::span(piece.data(), piece.size())));
  }
  EXPECT_EQ(answer.state(), c.state) << c.name;
  EXPECT_EQ(taken, c.taken) << c.name;
  if (c.state != ScpAnswer::State::accepted && !c.pieces.empty()) {
    EXPECT_EQ(answer.status(), c.status) << c.name;
    EXPECT_EQ(answer.message(), c.message) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, ScpAnswerTable, ::testing::ValuesIn(cases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace kr250
