/*
 * Builds security descriptors from SDDL strings or by hand, passes them with the running user's
 * SID to access_from_security_descriptor, and compares the foreign owner, writers and readers it
 * reports. The table test also feeds each result to refusal_of_settings_file, so judging access
 * and refusing the file are checked together. The account SIDs are made up and no real file is
 * touched, so the outcome does not depend on the machine's accounts.
 */
#include "settings/settings_file_windows.h"

#include <sddl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kr250 {
namespace {

// The SDDL conversion functions allocate their results with LocalAlloc, so the owning pointers
// must release them with LocalFree, not delete.
struct LocalFreeRelease {
  void operator()(void* p) const { LocalFree(p); }
};

constexpr const char* me = "S-1-5-21-1111-2222-3333-1001";
constexpr const char* other = "S-1-5-21-1111-2222-3333-1002";

TEST(SettingsFileWindows, OwnerAndAccessListDecideWhetherTheFileMayBeUsed) {
  PSID raw_me = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA(me, &raw_me));
  const std::unique_ptr<void, LocalFreeRelease> running_user(raw_me);
  // Ends inside the DACL part, so a case adds one more entry simply by appending "(...)" to it.
  const std::string mine = std::string("O:") + me + "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + me + ")";
  struct Case {
    const char* name;
    std::string sddl;
    std::string foreign_owner;
    std::string writers;
    std::string readers;
  };
  // WD has two meanings here: in the last field of an entry it is Everyone, in the rights field it
  // is the right to change the DACL. That right counts as writing, since its holder could grant
  // itself the rest.
  const Case cases[] = {
      {"private, as a profile folder gives it", mine, "", "", ""},
      {"owned by the administrators", "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", "", "", ""},
      {"owned by SYSTEM", "O:SYD:P(A;;FA;;;SY)", "", "", ""},
      {"Users may read", mine + "(A;;FR;;;BU)", "", "", "Users"},
      {"Authenticated Users may read and run", mine + "(A;;0x1200a9;;;AU)", "", "", "Authenticated Users"},
      {"Authenticated Users may modify", mine + "(A;;0x1301bf;;;AU)", "", "Authenticated Users",
       "Authenticated Users"},
      {"Everyone has full control", mine + "(A;;FA;;;WD)", "", "Everyone", "Everyone"},
      {"Users may write through a generic right", mine + "(A;;GW;;;BU)", "", "Users", ""},
      {"another account may write", mine + "(A;;FW;;;" + other + ")", "", other, ""},
      {"another account may change the access list", mine + "(A;;WD;;;" + other + ")", "", other, ""},
      {"an entry only for files created inside", mine + "(A;OICIIO;FA;;;BU)", "", "", ""},
      {"a denying entry grants nothing", mine + "(D;;FA;;;WD)", "", "", ""},
      {"owned by another account", std::string("O:") + other + "D:P(A;;FA;;;" + other + ")", other,
       other, other},
  };
  for (const Case& c : cases) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(c.sddl.c_str(), SDDL_REVISION_1,
                                                                     &raw, nullptr))
        << c.name << ": " << GetLastError();
    const std::unique_ptr<void, LocalFreeRelease> descriptor(raw);
    const SettingsFileAccess access = access_from_security_descriptor(descriptor.get(), running_user.get());
    EXPECT_EQ(access.foreign_owner, c.foreign_owner) << c.name;
    EXPECT_EQ(access.writers, c.writers) << c.name;
    EXPECT_EQ(access.readers, c.readers) << c.name;
    // One non-empty field is enough for a refusal; only the cases with all three empty may pass.
    EXPECT_EQ(refusal_of_settings_file(access, true).has_value(),
              !(c.foreign_owner.empty() && c.writers.empty() && c.readers.empty()))
        << c.name;
  }
}

TEST(SettingsFileWindows, NoAccessListGrantsEverythingToEveryone) {
  PSID raw_me = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA(me, &raw_me));
  const std::unique_ptr<void, LocalFreeRelease> running_user(raw_me);
  SECURITY_DESCRIPTOR descriptor;
  ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, running_user.get(), FALSE));
  // TRUE with a null pointer sets a DACL that is present but null, which grants everyone full
  // access. An empty DACL would do the opposite and grant nothing.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
  const SettingsFileAccess access = access_from_security_descriptor(&descriptor, running_user.get());
  EXPECT_EQ(access.writers, "Everyone");
  EXPECT_EQ(access.readers, "Everyone");
  EXPECT_EQ(access.described, "it has no access list");
}

}  // namespace
}  // namespace kr250
