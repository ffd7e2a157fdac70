#include "program_identity.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "version.h"

namespace kr250 {
namespace {

// Semantic versioning: MAJOR.MINOR.PATCH, numbers without leading zeros.
const std::regex semantic_version(R"((0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*))");

TEST(ProgramIdentity, VersionIsSemantic) {
  EXPECT_TRUE(std::regex_match(std::string(program_version), semantic_version)) << program_version;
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
  std::smatch parts;
  const std::string line = version_line();
  ASSERT_TRUE(std::regex_match(line, parts, std::regex(R"(kr250-update (\S+) \(libssh2 (\S+)\))"))) << line;
  EXPECT_EQ(identification, "SSH-2.0-libssh2_" + parts[2].str() + " kr250-update/" + parts[1].str()) << line;
}

}  // namespace
}  // namespace kr250
