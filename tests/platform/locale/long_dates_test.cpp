/*
 * Checks two ways of writing a date in full for a locale: one for plain calendar days, which no
 * time zone can move, and one for instants, whose day depends on the zone passed in. Both give
 * back text they cannot read unchanged, so a plain day handed to the instant function stays as it
 * was.
 */
#include "platform/locale/long_dates.hpp"

#include <gtest/gtest.h>

namespace talvorin::platform::locale {
namespace {

struct Case {
  const char* text;
  const char* locale;
  const char* want;
};

TEST(LongDates, CalendarDaysInFullAsThePageWritesThem) {
  const Case cases[] = {
      {"2026-12-27", "en-GB", "27 December 2026"},
      {"2026-12-27", "en-US", "December 27, 2026"},
      {"2026-01-05", "de-AT", "5. J\u00e4nner 2026"},
      {"2026-03-01", "fr-FR", "1 mars 2026"},
      // Not a day: kept as it came.
      {"2026-02-30", "en-GB", "2026-02-30"},
      {"27/12/2026", "en-GB", "27/12/2026"},
      {"", "en-GB", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + c.locale);
    EXPECT_EQ(long_calendar_date(c.text, c.locale), c.want);
  }
}

// Auckland is 13 hours ahead of UTC in December. 09:30Z is 22:30 there, still the 27th, while
// 13:00Z is 02:00 on the 28th. 20:00-05:00 is 01:00Z on the 28th, or 14:00 there.
TEST(LongDates, InstantsAsTheirDayInThisComputersZone) {
  // A zone east of UTC, where late evening in UTC is already the next day.
  const Case cases[] = {
      {"2026-12-27T09:30:00.000Z", "en-GB", "27 December 2026"},
      {"2026-12-27T13:00:00Z", "en-GB", "28 December 2026"},
      {"2026-12-27T20:00:00-05:00", "en-US", "December 28, 2026"},
      {"2026-12-27T10:00:00+13:00", "en-GB", "27 December 2026"},
      {"2026-12-27", "en-GB", "2026-12-27"},
      {"2026-12-27T09:30:00+1", "en-GB", "2026-12-27T09:30:00+1"},
      {"not a date at all", "en-GB", "not a date at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + c.locale);
    // The zone is passed by name, so the result does not depend on the machine's own setting.
    EXPECT_EQ(long_local_date(c.text, c.locale, "Pacific/Auckland"), c.want);
  }
}

}  // namespace
}  // namespace talvorin::platform::locale
