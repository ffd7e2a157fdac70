/*
 * Runs parse_settings on file text and a fake environment held in a map, so neither the disk nor
 * the real process environment plays a part. Most cases start from complete_file, a valid
 * four-line file, and append a line or set a variable to change one thing. The tests cover the
 * order of precedence (environment, then file, then default), the forms of input that are
 * accepted, and the error record. That record holds the first problem itself and the others in its
 * `also` list, and render turns it into text.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

namespace kr250 {
namespace {

// In OpenSSH's form: "SHA256:" and 43 base64 characters without padding. The tests compare it with
// openssh_form of the parsed key, so it must survive the round trip unchanged.
constexpr std::string_view digest = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
// Also the text that the error tests search for in rendered messages, so it must be distinctive
// enough not to occur in one by chance.
constexpr std::string_view secret = "Pa55word";

// The returned lookup owns the map, so it can outlive the call's argument. A name not in the map
// gives nullopt, while a name mapped to "" gives an empty string; the tests need both, because a
// variable can be set and still be empty.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

const std::string complete_file = "# the device in hall 3\n"
                                  "device_address = 192.168.1.20\n"
                                  "password = " + std::string(secret) + "\n"
                                  "host_key_sha256 = " + std::string(digest) + "\n";

// The file sets only the three values that have no default. Everything checked after the digest is
// a default: port 22, account root, 10, 60 and 3600 seconds, and all switches off.
TEST(Settings, FileAloneGivesEverythingWithDefaults) {
  const auto s = parse_settings(complete_file, env_of({}));
  ASSERT_TRUE(s.has_value()) << render(s.error());
  EXPECT_EQ(s->device_address, "192.168.1.20");
  EXPECT_EQ(s->password, secret);
  EXPECT_EQ(openssh_form(s->host_key_sha256), digest);
  EXPECT_EQ(s->ssh_port, 22);
  EXPECT_EQ(s->account_name, "root");
  EXPECT_EQ(s->connect_timeout.count(), 10);
  EXPECT_EQ(s->response_timeout.count(), 60);
  EXPECT_EQ(s->install_timeout.count(), 3600);
  EXPECT_FALSE(s->show_ssh_details);
  EXPECT_FALSE(s->check_only);
  EXPECT_FALSE(s->allow_unsigned_package);
}

TEST(Settings, SwitchesAreOnOnlyWhenAskedFor) {
  struct Case {
    const char* name;
    std::string file;
    std::map<std::string, std::string> env;
    // A pointer to member lets one loop check three different switches.
    bool DeviceSettings::*field;
    bool on;
  };
  // A 0 in the environment must turn off a 1 in the file, so the environment wins in both
  // directions. An empty variable must not count as 0: with `check_only = 1` in the file, the
  // switch stays on.
  const Case cases[] = {
      {"details file 1", complete_file + "show_ssh_details = 1\n", {}, &DeviceSettings::show_ssh_details, true},
      {"details environment 1", complete_file, {{"KR250_SHOW_SSH_DETAILS", "1"}}, &DeviceSettings::show_ssh_details, true},
      {"details environment 0 over file 1", complete_file + "show_ssh_details = 1\n", {{"KR250_SHOW_SSH_DETAILS", "0"}},
       &DeviceSettings::show_ssh_details, false},
      {"check file 1", complete_file + "check_only = 1\n", {}, &DeviceSettings::check_only, true},
      {"check environment 1", complete_file, {{"KR250_CHECK_ONLY", "1"}}, &DeviceSettings::check_only, true},
      {"check environment 0 over file 1", complete_file + "check_only = 1\n", {{"KR250_CHECK_ONLY", "0"}},
       &DeviceSettings::check_only, false},
      {"check empty environment, file 1", complete_file + "check_only = 1\n", {{"KR250_CHECK_ONLY", ""}},
       &DeviceSettings::check_only, true},
      {"unsigned file 1", complete_file + "allow_unsigned_package = 1\n", {}, &DeviceSettings::allow_unsigned_package,
       true},
      {"unsigned environment 0 over file 1", complete_file + "allow_unsigned_package = 1\n",
       {{"KR250_ALLOW_UNSIGNED_PACKAGE", "0"}}, &DeviceSettings::allow_unsigned_package, false},
      {"unsigned environment 1", complete_file, {{"KR250_ALLOW_UNSIGNED_PACKAGE", "1"}},
       &DeviceSettings::allow_unsigned_package, true},
  };
  for (const Case& c : cases) {
    const auto s = parse_settings(c.file, env_of(c.env));
    ASSERT_TRUE(s.has_value()) << c.name << ": " << render(s.error());
    // Reads as (*s).*(c.field): the unary star binds tighter than the pointer-to-member operator,
    // so the settings are dereferenced first and the case's field is picked from them.
    EXPECT_EQ(*s.*c.field, c.on) << c.name;
  }
}

TEST(Settings, FileWrittenOnWindowsIsRead) {
  // The UTF-8 byte order mark that some Windows editors put at the start of a file. If it were not
  // skipped, it would stick to the first line, here a comment, which would then no longer begin
  // with "#".
  std::string windows_file = "\xEF\xBB\xBF";
  for (const char c : complete_file) {
    // Puts a carriage return before each line feed, so every line ends in CR LF. A parser that
    // kept the CR would return the password with an extra character at its end.
    if (c == '\n') windows_file += '\r';
    windows_file += c;
  }
  const auto s = parse_settings(windows_file, env_of({}));
  ASSERT_TRUE(s.has_value()) << render(s.error());
  EXPECT_EQ(s->device_address, "192.168.1.20");
  EXPECT_EQ(s->password, secret);
}

TEST(Settings, EnvironmentOverridesTheFile) {
  // The response time-out is in both places, 5 in the file and 7 in the environment, and 7 must
  // win. The install time-out is only in the environment, so there the variable replaces a
  // default, not a file value. The appended line ends in CR LF after four lines that end in LF, so
  // mixed line ends are covered too.
  const auto s = parse_settings(complete_file + "response_timeout_seconds = 5\r\n",
                                env_of({{"KR250_DEVICE_ADDRESS", "kr250.local"},
                                        {"KR250_PASSWORD", "other123"},
                                        {"KR250_RESPONSE_TIMEOUT_SECONDS", "7"},
                                        {"KR250_INSTALL_TIMEOUT_SECONDS", "120"}}));
  ASSERT_TRUE(s.has_value()) << render(s.error());
  EXPECT_EQ(s->device_address, "kr250.local");
  EXPECT_EQ(s->password, "other123");
  EXPECT_EQ(s->response_timeout.count(), 7);
  EXPECT_EQ(s->install_timeout.count(), 120);
}

TEST(Settings, EmptyVariableCountsAsNotSetAndTheFileValueStands) {
  // The two time-outs show both fallbacks of an empty variable: install has 900 in the file and
  // keeps it, while connect is in neither place and gets its default of 10.
  const auto s = parse_settings(complete_file + "install_timeout_seconds = 900\n",
                                env_of({{"KR250_DEVICE_ADDRESS", ""},
                                        {"KR250_PASSWORD", ""},
                                        {"KR250_HOST_KEY_SHA256", ""},
                                        {"KR250_INSTALL_TIMEOUT_SECONDS", ""},
                                        {"KR250_CONNECT_TIMEOUT_SECONDS", ""}}));
  ASSERT_TRUE(s.has_value()) << render(s.error());
  EXPECT_EQ(s->device_address, "192.168.1.20");
  EXPECT_EQ(s->password, secret);
  EXPECT_EQ(openssh_form(s->host_key_sha256), digest);
  EXPECT_EQ(s->install_timeout.count(), 900);
  EXPECT_EQ(s->connect_timeout.count(), 10);
}

TEST(Settings, EnvironmentAloneIsEnough) {
  // nullopt stands for having no file at all, which is no error as long as the environment
  // supplies the three values without a default.
  const auto s = parse_settings(std::nullopt, env_of({{"KR250_DEVICE_ADDRESS", "192.0.2.10"},
                                                      {"KR250_PASSWORD", std::string(secret)},
                                                      {"KR250_HOST_KEY_SHA256", std::string(digest)}}));
  ASSERT_TRUE(s.has_value()) << render(s.error());
}

TEST(Settings, MissingOrMalformedSettingsAreNamedWithoutTheirValues) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::map<std::string, std::string> env;
    // The name that the error must carry: the setting's own name when the value is at fault, or
    // the file name and line number when the line itself cannot be understood.
    std::string setting;
  };
  // Leaves the password out so that a case can add its own line. Appending to complete_file
  // instead would give the password twice, which is a different error.
  const std::string without_password = "device_address = 192.168.1.20\nhost_key_sha256 = " +
                                       std::string(digest) + "\n";
  // Each row makes one mistake. Several put the password where a careless message would repeat it:
  // on a line without "=", after a misspelt key, and inside the key itself ("x Pa55word = 1").
  // Those rows expect only the line number as the name. The time-out rows cover zero, a word and a
  // number above the limit.
  const Case cases[] = {
      {"no password", without_password, {}, "password"},
      {"empty password", without_password + "password =\n", {}, "password"},
      {"no digest", std::string("device_address = a\npassword = ") + std::string(secret), {}, "host_key_sha256"},
      {"bad digest", complete_file, {{"KR250_HOST_KEY_SHA256", "SHA256:abc"}}, "host_key_sha256"},
      {"address with blank", complete_file, {{"KR250_DEVICE_ADDRESS", "192.168.1.20 x"}}, "device_address"},
      {"zero-padded address", complete_file, {{"KR250_DEVICE_ADDRESS", "192.168.001.020"}}, "device_address"},
      {"short address", complete_file, {{"KR250_DEVICE_ADDRESS", "10.1"}}, "device_address"},
      {"hexadecimal address", complete_file, {{"KR250_DEVICE_ADDRESS", "0x0a.0.0.1"}}, "device_address"},
      {"empty variable, empty file value", without_password + "password =\n", {{"KR250_PASSWORD", ""}}, "password"},
      {"zero timeout", complete_file + "connect_timeout_seconds = 0\n", {}, "connect_timeout_seconds"},
      {"word timeout", complete_file, {{"KR250_INSTALL_TIMEOUT_SECONDS", "ten"}}, "install_timeout_seconds"},
      {"huge timeout", complete_file + "response_timeout_seconds = 99999999\n", {}, "response_timeout_seconds"},
      {"line without equals", complete_file + "password " + std::string(secret) + "\n", {}, "kr250-update.conf line 5"},
      {"unknown key", complete_file + "passwd = " + std::string(secret) + "\n", {}, "kr250-update.conf line 5"},
      {"key that may hold the password", complete_file + "x " + std::string(secret) + " = 1\n", {},
       "kr250-update.conf line 5"},
      {"quoted address", complete_file, {{"KR250_DEVICE_ADDRESS", "\"192.168.1.20\""}}, "device_address"},
      {"address with port", complete_file, {{"KR250_DEVICE_ADDRESS", "192.168.1.20:22"}}, "device_address"},
      {"malformed IPv6", complete_file, {{"KR250_DEVICE_ADDRESS", "fd25::12345"}}, "device_address"},
      {"quoted digest", complete_file, {{"KR250_HOST_KEY_SHA256", "\"SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU\""}},
       "host_key_sha256"},
      {"details yes", complete_file, {{"KR250_SHOW_SSH_DETAILS", "yes"}}, "show_ssh_details"},
      {"check true", complete_file, {{"KR250_CHECK_ONLY", "true"}}, "check_only"},
      {"check 2 in file", complete_file + "check_only = 2\n", {}, "check_only"},
      {"unsigned yes", complete_file, {{"KR250_ALLOW_UNSIGNED_PACKAGE", "yes"}}, "allow_unsigned_package"},
      {"twice", complete_file + "password = " + std::string(secret) + "\n", {}, "password"},
  };
  for (const Case& c : cases) {
    const auto s = parse_settings(c.file, env_of(c.env));
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().setting, c.setting) << c.name;
    // One mistake must give one problem. An entry in `also` would mean that the same mistake was
    // reported twice or that a sound setting was blamed.
    EXPECT_EQ(s.error().also.size(), 0u) << c.name << ": " << render(s.error());
    const std::string shown = render(s.error());
    // Checks the whole rendered text and not just the problem, since a value could also leak
    // through the setting's name.
    EXPECT_EQ(shown.find(secret), std::string::npos) << c.name << ": " << shown;
  }
}

TEST(Settings, NumericAddressIsRefusedWithTheAddressMeant) {
  const auto s = parse_settings(complete_file, env_of({{"KR250_DEVICE_ADDRESS", "192.168.001.020"}}));
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().problem.find("write it without them: 192.168.1.20"), std::string::npos)
      << s.error().problem;
}

TEST(Settings, EveryProblemIsReportedInOneRecord) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::map<std::string, std::string> env;
    // Setting and problem pairs in the order in which they must be reported.
    std::vector<std::pair<std::string, std::string>> problems;
  };
  const Case cases[] = {
      {"nothing at all", std::nullopt, {},
       {{"device_address", "is not set"}, {"password", "is not set"}, {"host_key_sha256", "is not set"}}},
      {"a misspelt key, a bad time-out and a switch",
       "device_adress = 192.168.1.20\npassword = " + std::string(secret) + "\nhost_key_sha256 = " +
           std::string(digest) + "\nconnect_timeout_seconds = 0\nKR250_CHECK_ONLY = 1\ncheck_only = yes\n",
       {},
       {{"kr250-update.conf line 1", "`device_adress` is no known setting; did you mean `device_address`?"},
        {"kr250-update.conf line 5", "`KR250_CHECK_ONLY` is no known setting; did you mean `check_only`?"},
        {"device_address", "is not set"},
        {"connect_timeout_seconds", "must be a whole number of seconds from 1 to 3600"},
        {"check_only", "must be 1 (check the device only) or 0 (update it)"}}},
      {"given twice and malformed: named once", complete_file + "device_address = 10.1\n", {},
       {{"device_address", "is given twice in kr250-update.conf"}}},
      {"the environment over a file line's problem", "passwrd = x\n",
       {{"KR250_DEVICE_ADDRESS", "[fd25::2"}, {"KR250_HOST_KEY_SHA256", "SHA256:abc"}},
       {{"kr250-update.conf line 1", "`passwrd` is no known setting; did you mean `password`?"},
        {"device_address",
         "\"[fd25::2\" opens a bracket that it does not close: write an IPv6 address as fd25:250::2 or [fd25:250::2]"},
        {"password", "is not set"},
        {"host_key_sha256", "after \"SHA256:\" it must hold 43 base64 characters"}}},
  };
  for (const Case& c : cases) {
    const auto s = parse_settings(c.file, env_of(c.env));
    ASSERT_FALSE(s.has_value()) << c.name;
    // Joins the first problem, which is the error itself, with the ones in `also`, so that a
    // single comparison checks the texts, the number of problems and their order.
    std::vector<std::pair<std::string, std::string>> found = {{s.error().setting, s.error().problem}};
    for (const auto& p : s.error().also) found.emplace_back(p.setting, p.problem);
    EXPECT_EQ(found, c.problems) << c.name << ": " << render(s.error());
    // However many problems there are, the rendered record must stay on one line.
    EXPECT_EQ(render(s.error()).find('\n'), std::string::npos) << c.name;
  }
}

TEST(Settings, IPv6AddressesAreTakenInEveryFormAnOperatorCopies) {
  for (const char* address : {"fd25:250::2", "[fd25:250::2]", "fe80::1%eth0", "[fe80::1%eth0]"}) {
    const auto s = parse_settings(complete_file, env_of({{"KR250_DEVICE_ADDRESS", address}}));
    ASSERT_TRUE(s.has_value()) << address << ": " << render(s.error());
    // The address is kept exactly as it was written, with its brackets and zone: "[fe80::1%eth0]"
    // is not reduced to "fe80::1%eth0".
    EXPECT_EQ(s->device_address, address);
  }
}

}  // namespace
}  // namespace kr250
