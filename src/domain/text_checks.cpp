/*
 * Converts between UTF-8 and code points, and classifies and measures text by Unicode rules.
 */
#include "domain/text_checks.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "domain/uuid.hpp"

namespace talvorin::domain {

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is a sufficient upper bound.
  out.reserve(text.size());
  for_each_code_point(text, [&](char32_t c) { out.push_back(c); });
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    uint8_t buffer[4];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(buffer, n, 4, static_cast<UChar32>(c), error);
    // A value UTF-8 cannot encode, such as the surrogate U+D800, is dropped and the rest is kept.
    if (error) continue;
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  return out;
}

bool is_letter_or_digit(char32_t c) {
  if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9')) return true;
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  // The alphabetic property does not cover digits or signs such as ½, so number categories are
  // checked too.
  const auto category = u_charType(cp);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t n = 0;
  // Code points above U+FFFF take a surrogate pair: "a" plus U+1F600 counts 3.
  for_each_code_point(text, [&](char32_t c) { n += c > 0xFFFF ? 2 : 1; });
  return n;
}

bool is_canonical_uuid(std::string_view text) {
  const auto parsed = Uuid::parse(text);
  return parsed && parsed->to_string() == text;
}

}  // namespace talvorin::domain
