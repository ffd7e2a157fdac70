#include "settings/settings_file.h"

#include <gtest/gtest.h>

namespace kr250 {
namespace {

constexpr std::uint32_t me = 1000;

TEST(SettingsFile, ModeAndOwnerDecideWhetherTheFileMayBeUsed) {
  struct Case {
    const char* name;
    std::uint32_t mode;
    std::uint32_t owner;
    bool holds_password;
    std::string problem;  // empty: the file is used
  };
  const Case cases[] = {
      {"private", 0100600, me, true, ""},
      {"private, read-only", 0100400, me, true, ""},
      {"root's", 0100600, 0, true, ""},
      {"readable, without password", 0100644, me, false, ""},
      {"group-readable, without password", 0100640, me, false, ""},
      {"readable by all, with password", 0100644, me, true,
       "holds the password but is accessible by group and others (mode 0644); run `chmod 600 "
       "kr250-update.conf`"},
      {"group-readable, with password", 0100640, me, true,
       "holds the password but is accessible by group (mode 0640); run `chmod 600 kr250-update.conf`"},
      {"group-executable, with password", 0100610, me, true,
       "holds the password but is accessible by group (mode 0610); run `chmod 600 kr250-update.conf`"},
      {"group-writable", 0100664, me, false,
       "can be changed by group (mode 0664), who could send the password to another device; run "
       "`chmod go-w kr250-update.conf`"},
      {"writable by others", 0100602, me, false,
       "can be changed by others (mode 0602), who could send the password to another device; run "
       "`chmod go-w kr250-update.conf`"},
      {"writable by all, with password", 0100666, me, true,
       "can be changed by group and others (mode 0666), who could send the password to another "
       "device; run `chmod go-w kr250-update.conf`"},
      {"another user's", 0100600, 1001, false,
       "belongs to another user (uid 1001), who decides where the password goes; use a copy of your "
       "own (`cp kr250-update.conf mine && mv mine kr250-update.conf`)"},
  };
  for (const Case& c : cases) {
    const auto refused = refusal_of_settings_file(access_from_mode(c.mode, c.owner, me), c.holds_password);
    EXPECT_EQ(refused ? refused->problem : "", c.problem) << c.name;
    if (refused) {
      EXPECT_EQ(refused->setting, "kr250-update.conf") << c.name;
    }
  }
}

TEST(SettingsFile, DirectoryOthersMayChangeLetsThemReplaceTheFile) {
  struct Case {
    const char* name;
    std::uint32_t mode;
    std::uint32_t owner;
    std::string problem;  // empty: safe
  };
  const Case cases[] = {
      {"private", 040700, me, ""},
      {"readable by all", 040755, me, ""},
      {"root's", 040755, 0, ""},
      {"group-writable", 040775, me, "group may change it (mode 0775)"},
      {"writable by others", 040757, me, "others may change it (mode 0757)"},
      {"writable by all", 040777, me, "group and others may change it (mode 0777)"},
      // the sticky bit: others may add files but not replace yours
      {"sticky, writable by all", 041777, 0, ""},
      {"another user's", 040755, 1001, "it belongs to another user (uid 1001)"},
      {"another user's, sticky", 041777, 1001, "it belongs to another user (uid 1001)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(directory_problem(c.mode, c.owner, me).value_or(""), c.problem) << c.name;
  }
}

}  // namespace
}  // namespace kr250
