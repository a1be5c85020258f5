// Texts the vault stores for times and identifiers: RFC 3339 UTC times with the zero offset
// written as +00:00, and random version-4 UUIDs in lower-case hyphenated form.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvorin::vault {

// Fractional seconds appear only as far as they are non-zero: none, 3, 6 or 9 digits.
std::string rfc3339(std::chrono::system_clock::time_point at);
std::string now_rfc3339();
std::int64_t now_unix_ms();
std::string random_uuid_v4();
// Milliseconds since the epoch of an RFC 3339 text; none when it does not parse.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace talvorin::vault
