// The folded form the answer checks read, and the inline tags it shows through look-alikes.
#include <gtest/gtest.h>

#include <unicode/uchar.h>
#include <unicode/uspoof.h>

#include <algorithm>

#include "domain/assistant/grounding/text_fold.hpp"
#include "domain/unicode_case.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

TEST(TextFold, WhatAReaderSees) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"Slept 6 hours.", "Slept 6 hours."},
      {"\u2079 hours", "9 hours"},                       // superscript nine
      {"\u2468 hours", "9 hours"},                       // circled nine
      {"\uFF19 hours", "9 hours"},                       // full-width digit
      {"\u0669 hours", "9 hours"},                       // Arabic-Indic digit
      {"\U0001D7D7 hours", "9 hours"},                   // mathematical bold digit
      {"ni\u00ADne hours", "nine hours"},                // soft hyphen
      {"ni\u200Bne\u2060 ho\uFEFFurs", "nine hours"},    // zero-width space, word joiner, BOM
      {"\uFF4E\uFF49\uFF4E\uFF45 hours", "nine hours"},  // full-width letters
      {"n\u0456ne h\u043Eurs", "nine hours"},            // Cyrillic i and o
      {"nine\u00A0hours", "nine hours"},                 // no-break space
      {"9\u00BD hours", "9.5 hours"},                    // vulgar half after a digit
      {"\u00BD hour", "0.5 hour"},                       // alone
      {"[\uFF33"
       "1]",
       "[S1]"},                                               // full-width S
      {"\uFF3BS1\uFF3D", "[S1]"},                             // full-width brackets
      {"[\u04051]", "[S1]"},                                  // Cyrillic Dze
      {"\u3010S1\u3011 \u27E6S2\u27E7", "[S1] [S2]"},         // lenticular and white brackets
      {"Caf\u00E9 na\u00EFve", "Caf\u00E9 na\u00EFve"},       // ordinary accents stay
      {"\u2168 hours, \u217B nights", "9 hours, 12 nights"},  // Roman numerals
      {"\u0274\u026A\u0274\u1D07 hours", "nine hours"},       // small capitals
      {"\u247C hours", "9 hours"},                            // parenthesised
      {"\u2997S1\u2998 \u2E28S2\u2E29", "[S1] [S2]"},         // black tortoise shell, double parenthesis
      {"\u3018S1\u3019 \u2768S2\u2769", "[S1] [S2]"},         // white tortoise shell, ornament parenthesis
      {"[\u13D5"
       "1] [\U00010420"
       "2]",
       "[S1] [S2]"},                                                 // Cherokee and Deseret letters read as S
      {"R\u0585bin n\u0269ne", "Robin nine"},                        // Armenian o, Latin iota
      {"\u201CSlept\u201D, \u2018well\u2019", "\"Slept\", 'well'"},  // curly quotes
      {"\u0406 \u0456", "I i"},                                      // Cyrillic I by its case
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(fold_text(text), want);
  }
}

// Every character the Unicode confusables data reads as printable ASCII folds to ASCII that reads
// the same; brackets of every script fold to square ones.
TEST(TextFold, EveryListedConfusableFolds) {
  UErrorCode status = U_ZERO_ERROR;
  USpoofChecker* checker = uspoof_open(&status);
  ASSERT_TRUE(U_SUCCESS(status));
  const auto skeleton = [&](std::string_view text) {
    char out[64];
    UErrorCode s = U_ZERO_ERROR;
    const int32_t n =
        uspoof_getSkeletonUTF8(checker, 0, text.data(), static_cast<int32_t>(text.size()), out, sizeof out, &s);
    return U_SUCCESS(s) ? std::string(out, static_cast<std::size_t>(n)) : std::string();
  };
  const auto ascii = [](std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7F; });
  };
  std::size_t listed = 0;
  for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
    if (!u_isdefined(c) || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) continue;
    const auto type = u_charType(c);
    // Numbers fold to their value ("Ⅸ" is 9, "٥" is 5), not to the letters they are drawn with.
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) continue;
    std::string text;
    domain::append_utf8(text, static_cast<char32_t>(c));
    const std::string key = skeleton(text);
    if (!ascii(key)) continue;
    ++listed;
    const std::string folded = fold_text(text);
    SCOPED_TRACE(c);
    const bool bracket =
        u_getIntPropertyValue(c, UCHAR_BIDI_PAIRED_BRACKET_TYPE) != U_BPT_NONE ||
        ((type == U_START_PUNCTUATION || type == U_END_PUNCTUATION) && !u_hasBinaryProperty(c, UCHAR_QUOTATION_MARK));
    if (bracket) {
      EXPECT_TRUE(folded == "[" || folded == "]") << folded;
    } else {
      // Brackets inside ("🄪") may read square or round.
      const auto round = [](std::string text) {
        std::ranges::replace(text, '[', '(');
        std::ranges::replace(text, ']', ')');
        return text;
      };
      EXPECT_TRUE(ascii(folded)) << folded;
      EXPECT_EQ(round(skeleton(folded)), round(key));
    }
  }
  uspoof_close(checker);
  EXPECT_GT(listed, 1'000u);
}

TEST(TextFold, InlineTagsAndTheirLookAlikes) {
  const std::pair<const char*, bool> cases[] = {
      {"Slept 6 hours.", false},
      {"Slept 6 hours [S1].", true},
      {"Slept 6 hours [\uFF33"
       "1].",
       true},
      {"Slept 6 hours \uFF3BS1\uFF3D.", true},
      {"Slept 6 hours [\u04051].", true},
      {"Slept 6 hours [\u0455"
       "1].",
       true},
      {"Slept 6 hours [s1].", true},
      {"Slept 6 hours [S\u200B"
       "1].",
       true},
      {"Slept 6 hours \u3010S1\u3011.", true},
      {"Slept 6 hours [S\uFF11].", true},
      {"Slept 6 hours (see notes).", false},
      {"A [sic] quote.", false},
      {"Slept 6 hours [ S1].", true},
      {"Slept 6 hours [S 1].", true},
      {"Slept 6 hours [\u00A0S1].", true},
      {"Slept 6 hours [S\u00B9].", true},
      {"Slept 6 hours [\u02E2"
       "1].",
       true},  // modifier letter small s
      {"Slept 6 hours [\uA731"
       "1].",
       true},  // small capital s
      {"Slept 6 hours [ Sleep ].", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(holds_inline_tag(text), want);
  }
}

}  // namespace
}  // namespace talvorin::domain::assistant::grounding
