#include "records/render.h"

#include <gtest/gtest.h>

namespace kr250 {
namespace {

TEST(RecordWriter, RecordHasItsFieldsInBraces) {
  EXPECT_EQ(RecordWriter("E").field("code", -18).text_field("msg", "x\x1b").raw_field("kind", "Other").finish(),
            R"(E { code: -18, msg: "x\u{1b}", kind: Other })");
  EXPECT_EQ(RecordWriter("E").finish(), "E");
}

}  // namespace
}  // namespace kr250
