#include "domain/assistant/grounding/text_fold.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <utility>

#include "domain/assistant/grounding/fixed_pattern.hpp"
#include "domain/unicode_case.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

// Letters of other scripts drawn like a Latin letter (and Latin small capitals), and brackets drawn
// like square ones; what compatibility normalisation leaves alone. Sorted by code point.
constexpr std::array<std::pair<char32_t, char>, 130> kLookAlikes{{
    {0x0131, 'i'}, {0x0251, 'a'}, {0x0261, 'g'}, {0x0262, 'g'}, {0x026A, 'i'}, {0x0274, 'n'}, {0x0280, 'r'},
    {0x028F, 'y'}, {0x0299, 'b'}, {0x029C, 'h'}, {0x029F, 'l'}, {0x0391, 'A'}, {0x0392, 'B'}, {0x0395, 'E'},
    {0x0396, 'Z'}, {0x0397, 'H'}, {0x0399, 'I'}, {0x039A, 'K'}, {0x039C, 'M'}, {0x039D, 'N'}, {0x039F, 'O'},
    {0x03A1, 'P'}, {0x03A4, 'T'}, {0x03A5, 'Y'}, {0x03A7, 'X'}, {0x03B1, 'a'}, {0x03B9, 'i'}, {0x03BA, 'k'},
    {0x03BD, 'v'}, {0x03BF, 'o'}, {0x03C1, 'p'}, {0x03C5, 'u'}, {0x03F2, 'c'}, {0x03F3, 'j'}, {0x03F9, 'C'},
    {0x0405, 'S'}, {0x0406, 'I'}, {0x0408, 'J'}, {0x0410, 'A'}, {0x0412, 'B'}, {0x0415, 'E'}, {0x041A, 'K'},
    {0x041C, 'M'}, {0x041D, 'H'}, {0x041E, 'O'}, {0x0420, 'P'}, {0x0421, 'C'}, {0x0422, 'T'}, {0x0423, 'Y'},
    {0x0425, 'X'}, {0x0430, 'a'}, {0x0435, 'e'}, {0x043E, 'o'}, {0x0440, 'p'}, {0x0441, 'c'}, {0x0443, 'y'},
    {0x0445, 'x'}, {0x0455, 's'}, {0x0456, 'i'}, {0x0458, 'j'}, {0x04AE, 'Y'}, {0x04AF, 'y'}, {0x04BB, 'h'},
    {0x04C0, 'I'}, {0x04CF, 'l'}, {0x0501, 'd'}, {0x051A, 'Q'}, {0x051B, 'q'}, {0x051C, 'W'}, {0x051D, 'w'},
    {0x054F, 'S'}, {0x0555, 'O'}, {0x057D, 'u'}, {0x0585, 'o'}, {0x13A0, 'D'}, {0x13A1, 'R'}, {0x13A2, 'T'},
    {0x13A9, 'Y'}, {0x13AA, 'A'}, {0x13AB, 'J'}, {0x13AC, 'E'}, {0x13B3, 'W'}, {0x13B7, 'M'}, {0x13BB, 'H'},
    {0x13C0, 'G'}, {0x13C2, 'h'}, {0x13C3, 'Z'}, {0x13CF, 'b'}, {0x13D2, 'R'}, {0x13DA, 'S'}, {0x13DE, 'L'},
    {0x13DF, 'C'}, {0x13E2, 'P'}, {0x13E6, 'K'}, {0x1D00, 'a'}, {0x1D04, 'c'}, {0x1D05, 'd'}, {0x1D07, 'e'},
    {0x1D0A, 'j'}, {0x1D0B, 'k'}, {0x1D0D, 'm'}, {0x1D0F, 'o'}, {0x1D18, 'p'}, {0x1D1B, 't'}, {0x1D1C, 'u'},
    {0x1D20, 'v'}, {0x1D21, 'w'}, {0x1D22, 'z'}, {0x2045, '['}, {0x2046, ']'}, {0x2772, '['}, {0x2773, ']'},
    {0x27E6, '['}, {0x27E7, ']'}, {0x298B, '['}, {0x298C, ']'}, {0x298D, '['}, {0x298E, ']'}, {0x298F, '['},
    {0x2990, ']'}, {0x3010, '['}, {0x3011, ']'}, {0x3014, '['}, {0x3015, ']'}, {0x3016, '['}, {0x3017, ']'},
    {0x301A, '['}, {0x301B, ']'}, {0xA4E2, 'S'}, {0xA731, 's'},
}};

static_assert(std::is_sorted(kLookAlikes.begin(), kLookAlikes.end()));

const char* look_alike(char32_t c) {
  const auto* it = std::lower_bound(kLookAlikes.begin(), kLookAlikes.end(), c,
                                    [](const auto& entry, char32_t key) { return entry.first < key; });
  return it != kLookAlikes.end() && it->first == c ? &it->second : nullptr;
}

bool fold_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// ½ after a digit continues its number ("9½" is 9.5); alone it is 0.5.
const char* fraction(char32_t c) {
  switch (c) {
    case 0x00BD:
      return ".5";
    case 0x00BC:
      return ".25";
    case 0x00BE:
      return ".75";
    default:
      return nullptr;
  }
}

}  // namespace

std::string fold_text(std::string_view text) {
  // ASCII is its own folded form; most record text is, and the streamed checks fold it often.
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return std::string(text);
  const std::string valid = valid_utf8_text(text);
  std::string visible;
  visible.reserve(valid.size());
  for_each_code_point(valid, [&](char32_t c) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return;
    if (const char* decimal = fraction(c)) {
      if (visible.empty() || !fold_ascii_digit(visible.back())) visible.push_back('0');
      visible += decimal;
      return;
    }
    // Number characters ("Ⅸ", "ⅻ", "⑨") are their value; normalisation would spell a Roman
    // numeral in Latin letters.
    const auto type = u_charType(static_cast<UChar32>(c));
    if (type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) {
      const double value = u_getNumericValue(static_cast<UChar32>(c));
      if (value >= 0 && value < 1e9 && value == static_cast<double>(static_cast<long>(value))) {
        visible += std::to_string(static_cast<long>(value));
        return;
      }
    }
    append_utf8(visible, c);
  });
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  std::string normal;
  if (U_SUCCESS(status)) {
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(visible.data(), static_cast<int32_t>(visible.size())));
    const icu::UnicodeString folded = nfkc->normalize(source, status);
    if (U_SUCCESS(status)) folded.toUTF8String(normal);
  }
  if (!U_SUCCESS(status)) normal = visible;
  std::string out;
  out.reserve(normal.size());
  for_each_code_point(normal, [&](char32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      return;
    }
    // Normalisation may compose an ignorable again (none today); drop it all the same.
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return;
    if (u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) {
      out.push_back(static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(c))));
      return;
    }
    if (c == 0x2044 || c == 0x2215) {
      out.push_back('/');
      return;
    }
    if (const char* latin = look_alike(c)) {
      out.push_back(*latin);
      return;
    }
    append_utf8(out, c);
  });
  return out;
}

bool holds_inline_tag(std::string_view text) {
  const std::string folded = fold_text(text);
  const auto space = [&](std::size_t i) { return i < folded.size() && (folded[i] == ' ' || folded[i] == '\t'); };
  for (std::size_t at = folded.find('['); at != std::string::npos; at = folded.find('[', at + 1)) {
    std::size_t i = at + 1;
    const bool spaced = space(i);
    while (space(i)) ++i;
    const char letter = i < folded.size() ? folded[i] : '\0';
    if (letter == 'S' && !spaced) return true;
    if (letter != 'S' && letter != 's') continue;
    ++i;
    while (space(i)) ++i;
    // "[s1]", "[ S1]", "[S 1]": a reader takes each for the citation it imitates.
    if (i < folded.size() && fold_ascii_digit(folded[i])) return true;
  }
  return false;
}

}  // namespace talvorin::domain::assistant::grounding
