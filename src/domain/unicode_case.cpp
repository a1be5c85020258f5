/*
 * Wraps ICU for case mapping and character properties, and encodes or checks UTF-8. Case mapping
 * uses the root locale throughout, so results do not depend on the language set on the machine.
 */
#include "domain/unicode_case.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/unistr.h>

namespace talvorin::domain {

std::string to_lower(std::string_view text) {
  // Pure ASCII text takes a byte loop that gives the same result as the root locale mapping
  // without converting to UTF-16 and back.
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    out.reserve(text.size());
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  // The whole string is mapped at once because some mappings depend on neighbours, such as the
  // Greek sigma at the end of a word.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string lower_char(char32_t c) {
  std::string out;
  icu::UnicodeString(static_cast<UChar32>(c)).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// The result is a string because it can grow: "ß" becomes "SS".
std::string upper_char(char32_t c) {
  std::string out;
  icu::UnicodeString(static_cast<UChar32>(c)).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

// Fractions such as "½" and Roman numeral characters count too, not just decimal digits.
bool is_numeric(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }

// Expects a code point up to U+10FFFF and does not check it. U+00E9 takes the two-byte branch and
// yields C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace talvorin::domain

namespace talvorin::domain {

bool valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT advances the index and yields a negative value for ill-formed input, including
    // overlong forms and surrogates. Empty text is valid.
    if (c < 0) return false;
  }
  return true;
}

}  // namespace talvorin::domain
