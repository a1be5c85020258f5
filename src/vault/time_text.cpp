/*
 * Converts between system clock times and the stored RFC 3339 text, and makes random identifiers.
 * Writing works from whole nanoseconds and prints UTC; reading accepts any numeric offset or Z and
 * reduces it to UTC milliseconds, so digits finer than a millisecond do not survive a round trip.
 */
#include "vault/time_text.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace talvorin::vault {

std::string rfc3339(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto nanos_total = duration_cast<nanoseconds>(at.time_since_epoch()).count();
  std::int64_t seconds = nanos_total / 1'000'000'000;
  std::int64_t nanos = nanos_total % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
  // millisecond before the epoch gives 0 s and -1,000,000 ns, which becomes -1 s and 999,000,000
  // ns and prints as 23:59:59.999.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    seconds -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char base[64];
  std::snprintf(base, sizeof base, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = base;
  char fraction[16];
  // The shortest exact group of digits is chosen: 120,000,000 ns prints .120, while 1,500 ns needs
  // all nine digits, .000001500.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    } else if (nanos % 1'000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(nanos / 1'000));
    } else {
      std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
    }
    out += fraction;
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return rfc3339(std::chrono::system_clock::now()); }

std::int64_t now_unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string random_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The generator of the operating system failing leaves no safe identifier to make.
    std::abort();
  }
  // The high half of byte 6 holds the version, so 0xab becomes 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, so the fourth group starts with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, consumed = 0;
  const std::string owned(text);
  // The count from %n rejects short fields: 2024-1-02T03:04:05 yields six numbers but consumes 18
  // characters, not 19.
  if (std::sscanf(owned.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                  &consumed) != 6 ||
      consumed != 19)
    return std::nullopt;
  std::string_view rest = text.substr(19);
  std::int64_t millis = 0;
  if (rest.starts_with('.')) {
    std::size_t digits = 1;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 1) return std::nullopt;
    const auto fraction = rest.substr(1, digits - 1);
    // Pads or truncates to three digits without rounding: .5 gives 500 and .1239 gives 123.
    for (std::size_t i = 0; i < 3; ++i) millis = millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    rest = rest.substr(digits);
  }
  int offset_minutes = 0;
  if (rest == "Z" || rest == "z") {
    offset_minutes = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    // A non-digit counts as -100, enough to turn the two-digit sum negative in either place: 9x
    // gives 90 - 100 = -10, which the range check refuses.
    const auto digit = [&](std::size_t i) { return rest[i] >= '0' && rest[i] <= '9' ? rest[i] - '0' : -100; };
    const int hours = digit(1) * 10 + digit(2);
    const int minutes = digit(4) * 10 + digit(5);
    if (hours < 0 || minutes < 0 || hours > 23 || minutes > 59) return std::nullopt;
    offset_minutes = (rest[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
  } else {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  const std::time_t seconds = ::timegm(&utc);
  // The offset is subtracted to reach UTC: 10:00+02:00 becomes 08:00. Milliseconds count forward
  // even before the epoch, so second -1 with .999 gives -1.
  return (static_cast<std::int64_t>(seconds) - offset_minutes * 60LL) * 1000 + millis;
}

}  // namespace talvorin::vault
