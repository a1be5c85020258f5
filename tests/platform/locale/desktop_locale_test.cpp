/*
 * Feeds made-up environments to date_locale_tag through a lookup function, so the real environment
 * is neither read nor changed, and compares the language tag that comes back. LC_ALL goes before
 * LC_TIME and LC_TIME before LANG, and the first that is not empty decides alone: with LC_TIME at
 * POSIX and LANG at fr_FR.UTF-8 the answer is en-GB, not fr-FR.
 */
#include "platform/locale/desktop_locale.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace talvorin::platform::locale {
namespace {

struct Case {
  std::map<std::string, std::string> environment;
  std::string tag;
};

TEST(DesktopLocale, ReadsTheDateLocaleInTheCLibrarysOrder) {
  const Case cases[] = {
      {{{"LANG", "en_GB.UTF-8"}}, "en-GB"},
      {{{"LANG", "en_US.UTF-8"}, {"LC_TIME", "de_AT.UTF-8@euro"}}, "de-AT"},
      {{{"LC_ALL", "fr_FR"}, {"LC_TIME", "de_DE.UTF-8"}, {"LANG", "en_GB.UTF-8"}}, "fr-FR"},
      // An empty variable is as good as unset.
      {{{"LC_ALL", ""}, {"LC_TIME", ""}, {"LANG", "nl_NL.UTF-8"}}, "nl-NL"},
      {{{"LANG", "es_419.UTF-8"}}, "es-419"},
      {{{"LANG", "ast_ES.UTF-8"}}, "ast-ES"},
      {{{"LANG", "en"}}, "en"},
      // The C locale and what is no language give the page's own.
      {{{"LANG", "C.UTF-8"}}, "en-GB"},
      {{{"LC_TIME", "POSIX"}, {"LANG", "fr_FR.UTF-8"}}, "en-GB"},
      {{{"LANG", "en_us.UTF-8"}}, "en-GB"},
      {{{"LANG", "english"}}, "en-GB"},
      {{{"LANG", "de_DE;rm -rf"}}, "en-GB"},
      {{}, "en-GB"},
  };
  for (const Case& c : cases) {
    const std::string tag = date_locale_tag([&](const char* name) -> std::optional<std::string> {
      const auto found = c.environment.find(name);
      // No value stands for an unset variable, while an empty one is returned as it is, so the
      // table can test both.
      if (found == c.environment.end()) return std::nullopt;
      return found->second;
    });
    // The map sorts by name, so a failure prints the value of LANG whenever the row sets it.
    EXPECT_EQ(tag, c.tag) << (c.environment.empty() ? "(none)" : c.environment.begin()->second);
  }
}

}  // namespace
}  // namespace talvorin::platform::locale
