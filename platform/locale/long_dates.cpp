/*
 * Parses dates and instants by fixed character positions and has ICU write the day out in long
 * form. Both public functions go through day_start to milliseconds since the epoch, then through
 * formatted with a zone. The helpers answer nullopt on bad input or an ICU failure, and the public
 * functions then hand back the caller's text unchanged.
 */
#include "platform/locale/long_dates.hpp"

#include <unicode/udat.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <array>
#include <chrono>
#include <optional>

namespace talvorin::platform::locale {

namespace {

// Accepts digits alone, no sign or space. Text that is too short gives nullopt, so callers may ask
// for positions past its end.
std::optional<int> number(std::string_view text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Milliseconds since the epoch of the day's start in UTC, for "YYYY-MM-DD" at the text's start.
std::optional<double> day_start(std::string_view text) {
  const auto year = number(text, 0, 4), month = number(text, 5, 2), day = number(text, 8, 2);
  // The parts are tested first: a day read at 8 and 9 proves the text has ten characters, so
  // indexing 4 and 7 is in range.
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Refuses days the calendar lacks, such as 2026-02-30.
  if (!date.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  return static_cast<double>(days) * 86'400'000.0;
}

// zone: an IANA name, or empty for this computer's own.
std::optional<std::string> formatted(double at_ms, std::string_view locale_tag, std::string_view zone) {
  std::array<char, ULOC_FULLNAME_CAPACITY> name{};
  UErrorCode status = U_ZERO_ERROR;
  const std::string tag(locale_tag);
  uloc_forLanguageTag(tag.c_str(), name.data(), static_cast<int32_t>(name.size()), nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::array<UChar, 64> zone_id{};
  if (zone.size() >= zone_id.size()) return std::nullopt;
  for (std::size_t i = 0; i < zone.size(); ++i) zone_id[i] = static_cast<UChar>(static_cast<unsigned char>(zone[i]));
  // No time style and the long date style; a null zone id selects ICU's default zone.
  UDateFormat* format = udat_open(UDAT_NONE, UDAT_LONG, name.data(), zone.empty() ? nullptr : zone_id.data(),
                                  zone.empty() ? 0 : static_cast<int32_t>(zone.size()), nullptr, 0, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::array<UChar, 128> wide{};
  const int32_t length = udat_format(format, at_ms, wide.data(), static_cast<int32_t>(wide.size()), nullptr, &status);
  udat_close(format);
  if (U_FAILURE(status) || length <= 0) return std::nullopt;
  // 128 UTF-16 units need at most 3 bytes each, 384 in all, so a formatted date fits.
  std::array<char, 512> utf8{};
  int32_t written = 0;
  u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &written, wide.data(), length, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return std::string(utf8.data(), static_cast<std::size_t>(written));
}

}  // namespace

std::string long_calendar_date(std::string_view day, std::string_view locale_tag) {
  // day_start looks only at the first ten characters, so this test keeps a full instant from
  // passing as a day.
  if (day.size() != 10) return std::string(day);
  const auto start = day_start(day);
  if (!start) return std::string(day);
  // Midnight UTC shown in UTC stays on its day; a zone west of it would show the day before.
  return formatted(*start, locale_tag, "UTC").value_or(std::string(day));
}

std::string long_local_date(std::string_view instant, std::string_view locale_tag, std::string_view zone) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  const auto start = day_start(instant);
  const auto hours = number(instant, 11, 2), minutes = number(instant, 14, 2), seconds = number(instant, 17, 2);
  if (!start || !hours || !minutes || !seconds || instant.size() < 20 || (instant[10] != 'T' && instant[10] != ' ') ||
      instant[13] != ':' || instant[16] != ':') {
    return std::string(instant);
  }
  // The length test above makes index 19 valid. A fraction is skipped, as part of a second cannot
  // change the day.
  std::size_t at = 19;
  if (instant[at] == '.') {
    ++at;
    while (at < instant.size() && instant[at] >= '0' && instant[at] <= '9') ++at;
  }
  double offset_ms = 0;
  const std::string_view offset = instant.substr(at);
  if (offset == "Z" || offset == "z") {
    offset_ms = 0;
  } else if (offset.size() == 6 && (offset[0] == '+' || offset[0] == '-') && offset[3] == ':') {
    const auto offset_hours = number(offset, 1, 2), offset_minutes = number(offset, 4, 2);
    if (!offset_hours || !offset_minutes) return std::string(instant);
    offset_ms = ((*offset_hours * 60.0) + *offset_minutes) * 60'000.0 * (offset[0] == '+' ? 1 : -1);
  } else {
    return std::string(instant);
  }
  // Local time minus its offset is UTC: 2026-12-27T00:30:00+02:00 is 1'800'000 - 7'200'000 =
  // -5'400'000 ms from the day's start, which is 22:30 on the 26th.
  const double at_ms = *start + ((*hours * 60.0 + *minutes) * 60.0 + *seconds) * 1000.0 - offset_ms;
  return formatted(at_ms, locale_tag, zone).value_or(std::string(instant));
}

}  // namespace talvorin::platform::locale
