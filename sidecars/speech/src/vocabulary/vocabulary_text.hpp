// The text rules approved vocabulary is matched by: the similarity normalisation, the edit-
// distance similarity, user-perceived character counts and canonical equivalence. Pure
// functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace speech::vocabulary {

// Lower case; letters, marks, numbers, apostrophes and hyphens kept; a run of spaces, tabs or
// line feeds after a kept character becomes one space; everything else dropped; trimmed.
std::string similarity_normalize(std::string_view text);

// The same after replacing U+2019 by an apostrophe, so typographic and typed apostrophes meet.
std::string spelling_key(std::string_view text);

// 1 − (Levenshtein distance of the lower-cased characters) ÷ (characters of the longer text);
// 1 when both are empty.
double string_similarity(std::string_view a, std::string_view b);

// Full Unicode lower case.
std::string lower_text(std::string_view text);

// The canonical composition, so canonically equivalent texts compare equal byte for byte.
std::string canonical_text(std::string_view text);

std::u32string utf8_scalars(std::string_view text);
std::string utf8_text(std::u32string_view scalars);

// User-perceived characters, each as its scalars.
std::vector<std::u32string> text_characters(std::string_view text);
std::size_t character_count(std::string_view text);

// The characters before the first and after the last letter, mark or number: the punctuation a
// replacement keeps around the approved spelling ("(sertraline)," keeps "(" and "),").
std::pair<std::string, std::string> outer_punctuation(std::string_view text);

// Empty, or white space and line breaks only.
bool blank_text(std::string_view text);

}  // namespace speech::vocabulary
