// The desktop's locale for dates, as a language tag the page's Intl formatting takes ("en-GB"), read
// from the environment in the order the C library uses for LC_TIME. Stateless; callable from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace talvorin::platform::locale {

// Looks one environment variable up; nullopt when it is unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// "de_AT.UTF-8@euro" gives "de-AT", "fr_FR" "fr-FR", "en" "en". The C and POSIX locales, no locale
// and anything that is not a language with an optional territory give "en-GB", the page's own
// (the web view would otherwise fall back to "en-US").
std::string date_locale_tag(const Environment& environment);

// The process's own environment.
std::string date_locale_tag();

}  // namespace talvorin::platform::locale
