// Dates written in full in a locale, as the page writes them with its long date style ("27 December
// 2026" in en-GB, "December 27, 2026" in en-US), for what the desktop prints beside the page (the
// note's PDF). Stateless; callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace talvorin::platform::locale {

// A calendar day ("2026-12-27") in full, never shifted by a time zone. Text that is no such day comes
// back as it is.
std::string long_calendar_date(std::string_view day, std::string_view locale_tag);

// An instant ("2026-12-27T09:30:00.000Z", an offset instead of Z as well) as the day it was in a time
// zone (an IANA name; empty: this computer's), in full. Text that is no such instant comes back as it is.
std::string long_local_date(std::string_view instant, std::string_view locale_tag, std::string_view zone = {});

}  // namespace talvorin::platform::locale
