// The folded form of text the answer checks read: what a reader sees, not how it was encoded.
// Compatibility forms become their plain letters and digits ("⁹", "⑨", "９" read 9; "［Ｓ1］"
// reads "[S1]"), characters that show nothing (soft hyphens, zero-width spaces, joiners) are
// dropped, decimal digits of every script become ASCII digits, letters of other scripts that look
// like Latin ones ("Ѕ", "а", "Ο", small capitals) become those, bracket look-alikes become "[" and
// "]", number characters become their value ("Ⅸ" is 9) and the vulgar fractions ½ ¼ ¾ become
// decimals. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvorin::domain::assistant::grounding {

// ASCII digits and letters, as folded text writes every script's digits and look-alike letters.
inline bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The same of the character at `at`, none past the end.
inline bool digit_at(std::string_view text, std::size_t at) { return at < text.size() && ascii_digit(text[at]); }
inline bool letter_at(std::string_view text, std::size_t at) { return at < text.size() && ascii_letter(text[at]); }

std::string fold_text(std::string_view text);

// True when the text, folded, holds an inline source tag or one it imitates: "[S", or "[" and an
// "S" of either case before a digit, spaces allowed between, as a reader would take for a citation.
bool holds_inline_tag(std::string_view text);

}  // namespace talvorin::domain::assistant::grounding
