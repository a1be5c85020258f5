// Character-level helpers over UTF-8 text: scalar values, the Unicode White_Space set,
// control characters. Pure functions; invalid UTF-8 bytes count as one U+FFFD each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvorin::domain {

// Calls `visit(code_point)` for every scalar value in order.
template <class Visit>
void for_each_code_point(std::string_view text, Visit&& visit);

char32_t decode_at(std::string_view text, std::size_t& index);

bool is_white_space(char32_t c);
// Below U+0020 or U+007F..U+009F.
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::size_t char_count(std::string_view text);
bool has_control(std::string_view text);
// Trims White_Space characters at both ends.
std::string_view trim(std::string_view text);
// Keeps at most `max_chars` scalar values.
std::string_view first_chars(std::string_view text, std::size_t max_chars);

template <class Visit>
void for_each_code_point(std::string_view text, Visit&& visit) {
  std::size_t i = 0;
  while (i < text.size()) visit(decode_at(text, i));
}

}  // namespace talvorin::domain
