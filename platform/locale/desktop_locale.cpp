/*
 * Picks the date locale from environment variables and turns its POSIX name into a language tag.
 * The overload that takes a lookup holds the logic; the other passes it getenv. posix_to_tag marks
 * an unusable name with an empty string, which date_locale_tag replaces with the page's locale.
 */
#include "platform/locale/desktop_locale.hpp"

#include <cctype>
#include <cstdlib>
#include <string_view>

namespace talvorin::platform::locale {

namespace {

constexpr std::string_view kPageLocale = "en-GB";

// True for empty text, so callers check the length as well. The cast matters: the is* functions
// are undefined for negative char values.
bool all_of(std::string_view text, int (*test)(int)) {
  for (const char c : text) {
    if (test(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

std::string posix_to_tag(std::string_view name) {
  // language[_territory][.codeset][@modifier]
  name = name.substr(0, name.find_first_of(".@"));
  const std::size_t underscore = name.find('_');
  const std::string_view language = name.substr(0, underscore);
  const std::string_view territory = underscore == std::string_view::npos ? "" : name.substr(underscore + 1);
  // "C.UTF-8" has been cut to "C" by now and fails on its length, as "POSIX" does.
  if (language.size() < 2 || language.size() > 3 || !all_of(language, islower)) return "";
  if (territory.empty()) return std::string(language);
  // Two capitals or three digits: "es_419" gives "es-419".
  const bool region =
      (territory.size() == 2 && all_of(territory, isupper)) || (territory.size() == 3 && all_of(territory, isdigit));
  if (!region) return "";
  return std::string(language) + "-" + std::string(territory);
}

}  // namespace

std::string date_locale_tag(const Environment& environment) {
  // The first one set and not empty decides, as for the C library's LC_TIME.
  for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
    const std::optional<std::string> value = environment(name);
    if (value && !value->empty()) {
      std::string tag = posix_to_tag(*value);
      // An unusable value still ends the search: LC_ALL=C with LANG=de_DE gives "en-GB", not
      // "de-DE".
      return tag.empty() ? std::string(kPageLocale) : tag;
    }
  }
  return std::string(kPageLocale);
}

std::string date_locale_tag() {
  return date_locale_tag([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace talvorin::platform::locale
