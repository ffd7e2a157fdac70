#include "run/program_identity.h"

#include <gtest/gtest.h>
#include <libssh2.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "settings/signing_key.h"
#include "ssh/login.h"
#include "version.h"

namespace kr250 {
namespace {

// Semantic versioning: MAJOR.MINOR.PATCH, numbers without leading zeros.
// (Checked by hand: libstdc++ 12's <regex> trips -Wmaybe-uninitialized in
// the sanitized build.)
bool is_semantic_version(std::string_view text) {
  int numbers = 0;
  while (true) {
    const auto end = text.find('.');
    const std::string_view number = text.substr(0, end);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (number.size() > 1 && number[0] == '0') return false;
    ++numbers;
    if (end == std::string_view::npos) return numbers == 3;
    text.remove_prefix(end + 1);
  }
}

TEST(ProgramIdentity, VersionIsSemantic) {
  EXPECT_TRUE(is_semantic_version(program_version)) << program_version;
  for (const char* wrong : {"1.1", "1.01.0", "1.1.0.0", "1..0", "v1.1.0", "1.1.0-rc1"}) {
    EXPECT_FALSE(is_semantic_version(wrong)) << wrong;
  }
}

// RFC 4253 section 4.2: "SSH-protoversion-softwareversion SP comments CR LF",
// at most 255 characters with CR LF, printable US-ASCII; the software
// version holds no blank and no minus sign.
TEST(ProgramIdentity, ClientIdentificationIsLibssh2sFollowedByTheProgramAsAComment) {
  const std::string identification = client_identification();
  ASSERT_LE(identification.size() + 2, 255u) << identification;
  for (const char c : identification) {
    EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << "byte " << static_cast<int>(c) << " in " << identification;
  }
  const auto blank = identification.find(' ');
  ASSERT_NE(blank, std::string::npos) << identification;
  const std::string own = identification.substr(0, blank);
  EXPECT_EQ(own, LIBSSH2_SSH_DEFAULT_BANNER) << "libssh2's own identification comes first";
  ASSERT_TRUE(own.starts_with("SSH-2.0-")) << own;
  EXPECT_EQ(own.find('-', 8), std::string::npos) << "a minus sign in the software version: " << own;
  EXPECT_EQ(identification.substr(blank + 1), "kr250-update/" + std::string(program_version)) << identification;
}

TEST(ProgramIdentity, VersionLineNamesTheSameVersions) {
  const std::string identification = client_identification();
  const std::string versions = "kr250-update " + std::string(program_version) + " (libssh2 " + LIBSSH2_VERSION + ")";
  // A build with the lab's test signer key says so after the versions.
  const struct {
    bool lab_signing_key;
    std::string line;
  } rows[] = {
      {false, versions},
      {true, versions + " (lab signing key: not for devices in the field)"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(version_line_for(row.lab_signing_key), row.line) << row.lab_signing_key;
  }
  // An unsigned .exe says so last.
  EXPECT_EQ(version_line(), version_line_for(built_with_lab_signing_key()) +
                                std::string(lacks_code_signature() ? unsigned_notice : ""));
  // One line per primary key, however many of its keys sign.
  constexpr std::string_view a = "1B52F6B42AA1B71DB6355034DCC1A5B37EE4BA11";
  constexpr std::string_view b = "83E5985FCACB8603B80BC05A20718B22334A0786";
  constexpr std::string_view b_subkey = "0123456789ABCDEF0123456789ABCDEF01234567";
  const SigningKey keys[] = {{a, a, 0}, {b, b, 0}, {b, b_subkey, 1700000000}};
  EXPECT_EQ(version_lines_for(false, keys),
            (std::vector<std::string>{versions, "signing key: " + std::string(a), "signing key: " + std::string(b)}));
  // --version's first line is version_line(), its notices included.
  std::vector<std::string> expected = version_lines_for(built_with_lab_signing_key(), signing_keys());
  expected.front() = version_line();
  EXPECT_EQ(version_lines(), expected);
  EXPECT_EQ(identification, "SSH-2.0-libssh2_" + std::string(LIBSSH2_VERSION) + " kr250-update/" +
                                std::string(program_version))
      << version_line();
}

}  // namespace
}  // namespace kr250
