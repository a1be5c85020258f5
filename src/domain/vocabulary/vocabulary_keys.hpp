// Comparison keys of vocabulary terms and aliases: two forms are the same term when their
// identity keys are equal; the skeleton key serves the looser built-in search.
#pragma once

#include <string>
#include <string_view>

namespace talvorin::domain::vocabulary {

// NFKC, case-folded, typographic apostrophes and dashes made ASCII, white space collapsed.
std::string identity_key(std::string_view text);
// The identity key decomposed (NFKD) keeping only letters and digits.
std::string skeleton_key(std::string_view text);

}  // namespace talvorin::domain::vocabulary
