#include "run/usage.h"

#include <gtest/gtest.h>

#include <vector>

#include "settings/known_settings.h"

namespace kr250 {
namespace {

TEST(Usage, HelpWordsAskForTheUsageAndOnlyVersionForTheVersion) {
  struct Case {
    const char* name;
    std::vector<const char*> arguments;
    Request request;
  };
  const Case cases[] = {
      {"none", {}, Request::update},
      {"other words", {"--dry-run", "192.0.2.77"}, Request::update},
      {"--help", {"--help"}, Request::usage},
      {"-h", {"-h"}, Request::usage},
      {"/?", {"/?"}, Request::usage},
      {"help after another word", {"192.0.2.77", "-h"}, Request::usage},
      {"help wins over the version", {"--version", "--help"}, Request::usage},
      {"--version", {"--version"}, Request::version},
      {"a word like help", {"--helpme", "-H", "help"}, Request::update},
  };
  for (const Case& c : cases) EXPECT_EQ(requested(c.arguments), c.request) << c.name;
}

TEST(Usage, NamesEverySettingOnALineOfItsOwnTheExitStatusesAndWhereToReadMore) {
  const std::string text = usage_text();
  for (const auto& known : known_settings) {
    EXPECT_FALSE(known.summary.empty()) << known.key << " has no summary";
    const auto at = text.find("  " + std::string(known.key) + " ");
    ASSERT_NE(at, std::string::npos) << known.key;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find(known.summary), std::string::npos) << line;
    // The text names the variables by that rule.
    std::string variable = "KR250_";
    for (const char c : known.key) variable.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    EXPECT_EQ(variable, known.env) << known.key;
  }
  for (const char* word : {"--version", "Exit status: 0", "101", "README.md", "man kr250-update",
                           "kr250-update.conf", "WebserverKR250.tar.gz.gpg"}) {
    EXPECT_NE(text.find(word), std::string::npos) << word;
  }
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    EXPECT_LE(end - start, 79u) << text.substr(start, end - start);
    start = end + 1;
  }
}

}  // namespace
}  // namespace kr250
