/*
 * Checks how libssh2 codes and messages become SshError records, and how those become stream
 * errors. The fixture gives each of its tests a session that is never connected;
 * libssh2_session_set_last_error then plants the error a failed call would have left there. The
 * other tests need no session, because the code table, the NUL check and the conversion to IoError
 * work on their arguments alone.
 */
#include "records/ssh_error.h"

#include <gtest/gtest.h>

#include "records/io_error.h"

namespace kr250 {
namespace {

// A session that never connects: enough for libssh2's error bookkeeping.
class FreshSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(libssh2_init(0), 0);
    session_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(session_, nullptr);
  }
  void TearDown() override { libssh2_session_free(session_); }
  LIBSSH2_SESSION* session_ = nullptr;
};

TEST(SshCodeText, CoversTheWholeTableAndNothingElse) {
  struct Case {
    std::int32_t code;
    std::string_view text;
  };
  // Both ends of the table are tested with their neighbours: -2 and -51 have texts, -1 and -52 lie
  // just outside. -22 and -32 share one text, so a text does not identify its code.
  const Case cases[] = {
      {-2, "banner recv failure"},  {-9, "timed out"},         {-18, "authentication failed"},
      {-21, "channel failure"},     {-22, "request denied"},   {-32, "request denied"},
      {-34, "invalid"},             {-37, "operation would block"},
      {-43, "error receiving on socket"}, {-51, "algorithm unsupported"},
      {-1, "unknown error"},        {-52, "unknown error"},    {0, "unknown error"},
      {unlisted_code, "unknown error"},
  };
  for (const Case& c : cases) EXPECT_EQ(ssh_code_text(c.code), c.text) << "code " << c.code;
}

TEST_F(FreshSession, MakeSshErrorUsesTableTextWhenTheCodeIsNotTheLastError) {
  struct Case {
    int rc;
    std::string_view msg;
  };
  // The fresh session has recorded no error, so none of these codes matches its last one. -60 has
  // no fixed text either, yet the record keeps the code.
  const Case cases[] = {{-18, "authentication failed"}, {-9, "timed out"}, {-60, "unknown error"}};
  for (const Case& c : cases) {
    const SshError e = make_ssh_error(session_, c.rc);
    EXPECT_EQ(e.code, c.rc) << "rc " << c.rc;
    EXPECT_EQ(e.msg, c.msg) << "rc " << c.rc;
  }
}

TEST_F(FreshSession, MakeSshErrorUsesLibssh2MessageWhenTheCodeMatches) {
  libssh2_session_set_last_error(session_, -18, "Authentication failed (username/password)");
  const SshError e = make_ssh_error(session_, -18);
  EXPECT_EQ(e.code, -18);
  EXPECT_EQ(e.msg, "Authentication failed (username/password)");
}

TEST_F(FreshSession, MessagesThatAreNotUtf8AreReplaced) {
  // The bytes ff and fe occur nowhere in valid UTF-8, and they cost the whole message, its
  // readable start included.
  libssh2_session_set_last_error(session_, -21, "Channel open failure \xff\xfe");
  EXPECT_EQ(make_ssh_error(session_, -21).msg, "<failed to fetch the error message>");
  EXPECT_EQ(last_ssh_error(session_)->msg, "<failed to fetch the error message>");
}

TEST_F(FreshSession, LastSshErrorIsEmptyUntilLibssh2RecordsOne) {
  // These checks must come before an error is planted, since the session keeps it from then on.
  EXPECT_FALSE(last_ssh_error(session_).has_value());
  EXPECT_EQ(missing_object_error(session_).code, unlisted_code);
  EXPECT_EQ(missing_object_error(session_).msg, "no other error listed");

  libssh2_session_set_last_error(session_, -21, "Channel open failure (connect failed)");
  const auto last = last_ssh_error(session_);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->code, -21);
  EXPECT_EQ(last->msg, "Channel open failure (connect failed)");
  EXPECT_EQ(missing_object_error(session_).code, -21);
}

TEST(TextArguments, NulByteIsRefusedWithCodeMinus34) {
  // The length 9 (4 + 1 + 4) is given because a view made from the literal alone would end at the
  // NUL.
  const auto refused = c_string_for_libssh2(std::string_view("pass\0word", 9));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, -34);
  EXPECT_EQ(refused.error().msg,
            "provided data contained a nul byte and could not be used as as string");
  const auto accepted = c_string_for_libssh2("/tmp/pk.txt");
  ASSERT_TRUE(accepted.has_value());
  EXPECT_STREQ(accepted->c_str(), "/tmp/pk.txt");
}

TEST(IoErrorFromSsh, KeepsTheMessageAndClassifiesTheCode) {
  struct Case {
    std::int32_t code;
    ErrorKind kind;
  };
  const Case cases[] = {{-9, ErrorKind::timed_out},
                        {-37, ErrorKind::would_block},
                        {-7, ErrorKind::other},
                        {unlisted_code, ErrorKind::other}};
  for (const Case& c : cases) {
    const IoError e = io_error_from_ssh(SshError{c.code, "some text"});
    EXPECT_EQ(e.kind(), c.kind) << "code " << c.code;
    EXPECT_EQ(render(e), "IoError::Wrapped { kind: " + std::string(kind_name(c.kind)) +
                             ", error: \"some text\" }")
        << "code " << c.code;
  }
}

}  // namespace
}  // namespace kr250
