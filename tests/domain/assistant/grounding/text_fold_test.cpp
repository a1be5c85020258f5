// The folded form the answer checks read, and the inline tags it shows through look-alikes.
#include <gtest/gtest.h>

#include "domain/assistant/grounding/text_fold.hpp"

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
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(fold_text(text), want);
  }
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
