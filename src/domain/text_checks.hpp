// Text rules of the session, recording and vocabulary records beyond the character helpers:
// whole-text UTF-8 conversion, letters and digits, UTF-16 lengths, the single-line field
// rule and canonical UUID identifiers. Pure functions over values; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "domain/identifier.hpp"
#include "domain/single_line.hpp"
#include "domain/unicode_text.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain {

inline constexpr std::string_view kNilUuid = "00000000-0000-0000-0000-000000000000";

std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);

// ASCII letters and digits, or Unicode alphabetic or numeric characters.
bool is_letter_or_digit(char32_t c);
std::size_t utf16_length(std::string_view text);

// True for the canonical lower-case hyphenated form only.
bool is_canonical_uuid(std::string_view text);

}  // namespace talvorin::domain
