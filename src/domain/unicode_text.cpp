/*
 * Decodes UTF-8 one character at a time and builds counting, trimming and cutting on that decoder.
 * Since decode_at always moves the index forward, even over broken bytes, the loops here end on
 * any input.
 */
#include "domain/unicode_text.hpp"

namespace talvorin::domain {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }
}  // namespace

// The index must lie inside the text. On success it moves past the whole sequence; on an error it
// moves by one byte, so decoding resumes at the next byte.
char32_t decode_at(std::string_view text, std::size_t& index) {
  const auto b0 = static_cast<unsigned char>(text[index]);
  std::size_t length = 0;
  char32_t c = 0;
  // The smallest value that needs this length; anything below it is an overlong form.
  char32_t minimum = 0;
  if (b0 < 0x80) {
    ++index;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    length = 2, c = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, c = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, c = b0 & 0x07, minimum = 0x10000;
  } else {
    ++index;
    return kReplacement;
  }
  if (index + length > text.size()) {
    ++index;
    return kReplacement;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[index + k]);
    if (!is_continuation(b)) {
      ++index;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // For C0 80 the value is 0, below the minimum 0x80, so the first byte gives U+FFFD and the stray
  // 80 then gives another.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++index;
    return kReplacement;
  }
  index += length;
  return c;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for_each_code_point(text, [&](char32_t) { ++count; });
  return count;
}

bool has_control(std::string_view text) {
  bool found = false;
  for_each_code_point(text, [&](char32_t c) { found = found || is_control(c); });
  return found;
}

// The end moves only past non-space characters, so inner spaces survive: " a b " gives begin 1,
// end 4 and the result "a b". The view points into the caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = decode_at(text, i);
    if (is_white_space(c)) continue;
    if (!seen) begin = start, seen = true;
    end = i;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view{};
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  // Stepping by decoded characters keeps the cut from splitting a valid multi-byte sequence.
  for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) decode_at(text, i);
  return text.substr(0, i);
}

}  // namespace talvorin::domain
