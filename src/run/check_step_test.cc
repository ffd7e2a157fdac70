/*
 * Checks the wording of the diagnostic line, the shortening of source paths and the two ways out
 * of check_step: the value handed on, or RunAborted with the run marked failing. The last test
 * also writes a diagnostic while it runs.
 */
#include "run/check_step.h"

#include <gtest/gtest.h>

namespace kr250 {
namespace {

TEST(Diagnostic, NamesThreadFailureTextAndRelativePosition) {
  // One source_location serves both the call and the expectation, so edits that move this line do
  // not break the test.
  const auto here = std::source_location::current();
  const std::string line = diagnostic_line(generic_context, "SshError { code: -9, msg: \"x\" }", here);
  EXPECT_EQ(line, "thread 'main' failed: " + std::string(generic_context) +
                      ": SshError { code: -9, msg: \"x\" } at src/run/check_step_test.cc:" +
                      std::to_string(here.line()) + ":" + std::to_string(here.column()));
}

TEST(Diagnostic, PositionIsRepositoryRelativeWhateverTheCompilerRecorded) {
  struct Case {
    std::string_view recorded;
    std::string_view shown;
  };
  // A path with two src directories is cut at the last one, and a name without a directory comes
  // back unchanged.
  const Case cases[] = {
      {"src/run/upload.cc", "src/run/upload.cc"},
      {"/srv/ci/kr250-update/src/run/upload.cc", "src/run/upload.cc"},
      {"C:\\builds\\kr250-update\\src\\run\\upload.cc", "src/run/upload.cc"},
      {"C:/builds/kr250-update/src/run/upload.cc", "src/run/upload.cc"},
      {"\\src\\run\\upload.cc", "src/run/upload.cc"},
      {"D:\\src\\kr250-update\\src\\run\\main.cc", "src/run/main.cc"},
      {"upload.cc", "upload.cc"},
  };
  for (const Case& c : cases) EXPECT_EQ(repository_relative(c.recorded), c.shown) << c.recorded;
}

TEST(CheckStep, PassesValuesThroughAndAbortsOnErrorsMarkingTheRunFailing) {
  RunState run;
  EXPECT_EQ(check_step(std::expected<int, SshError>(7), run), 7);
  EXPECT_FALSE(run.failing);
  EXPECT_THROW(check_step(std::expected<void, IoError>(std::unexpected(
                              fixed_io_error(ErrorKind::write_zero, "failed to write whole buffer"))),
                          run),
               RunAborted);
  EXPECT_TRUE(run.failing);
}

}  // namespace
}  // namespace kr250
