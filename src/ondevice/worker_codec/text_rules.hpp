// Text rules of the worker protocol: lengths in UTF-8 bytes or in Unicode scalar values,
// and the control characters U+0000..U+001F and U+007F..U+009F. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talvorin::ondevice::worker_codec {

// Number of Unicode scalar values, or none when the text is not valid UTF-8.
std::optional<std::size_t> scalar_count(std::string_view text);
bool is_control(char32_t c);
// True for valid UTF-8 without any control character.
bool has_no_control(std::string_view text);
// Bytes min..max long, valid UTF-8, no control character.
bool is_clean_text(std::string_view text, std::size_t min_bytes, std::size_t max_bytes);
// Unicode whitespace trimmed from both ends (valid UTF-8 assumed).
std::string_view trim_unicode_whitespace(std::string_view text);

// Calls f(c) for each scalar; returns false when the text is not valid UTF-8 or f returns false.
template <class F>
bool for_each_scalar(std::string_view text, F&& f);

namespace detail {
// Decodes one scalar at text[i]; advances i. None on invalid UTF-8.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& i);
}  // namespace detail

template <class F>
bool for_each_scalar(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = detail::next_scalar(text, i);
    if (!c || !f(*c)) return false;
  }
  return true;
}

}  // namespace talvorin::ondevice::worker_codec
