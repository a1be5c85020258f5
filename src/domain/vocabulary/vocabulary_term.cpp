/*
 * Checks a single vocabulary term and picks out the words a corrected transcript adds.
 * correction_candidates splits both texts the same way, compares words by identity_key and passes
 * the new ones through validate_term, so what it returns already meets the term rules.
 */
#include "domain/vocabulary/vocabulary_term.hpp"

#include <algorithm>
#include <set>

#include "domain/json_fields.hpp"
#include "domain/text_checks.hpp"
#include "domain/vocabulary/vocabulary_keys.hpp"

namespace talvorin::domain::vocabulary {

Result<std::string> validate_term(std::string_view input) {
  std::string cleaned = TRY(domain::clean_single_line(input, kMaxTermChars, "Vocabulary term"));
  const std::u32string chars = domain::decode_utf8(cleaned);
  // Length is counted in decoded characters, not bytes: a lone "é" is two bytes but still too
  // short.
  if (chars.size() < 2 || std::none_of(chars.begin(), chars.end(), domain::is_letter_or_digit)) {
    return std::unexpected(WorkspaceError::validation("Use a word or phrase of at least two characters."));
  }
  return cleaned;
}

namespace {

// White-space-separated words with non-alphanumeric characters stripped from both ends.
std::vector<std::string> trimmed_words(std::string_view input) {
  std::vector<std::string> words;
  std::u32string current;
  auto flush = [&] {
    std::size_t begin = 0;
    std::size_t end = current.size();
    while (begin < end && !domain::is_letter_or_digit(current[begin])) ++begin;
    while (end > begin && !domain::is_letter_or_digit(current[end - 1])) --end;
    // A run of punctuation alone leaves begin equal to end and adds no word. Inner marks stay:
    // "(follow-up)," gives "follow-up".
    if (end > begin) words.push_back(domain::encode_utf8(std::u32string_view(current).substr(begin, end - begin)));
    current.clear();
  };
  for (char32_t c : domain::decode_utf8(input)) {
    if (domain::is_white_space(c)) {
      flush();
    } else {
      current.push_back(c);
    }
  }
  flush();
  return words;
}

}  // namespace

std::vector<std::string> correction_candidates(std::string_view previous_text, std::string_view new_text) {
  std::set<std::string> seen;
  for (const auto& word : trimmed_words(previous_text)) seen.insert(identity_key(word));
  std::vector<std::string> out;
  for (auto& word : trimmed_words(new_text)) {
    auto valid = validate_term(word);
    if (!valid) continue;
    // The set holds the old words and those already offered, so one failed insert covers both.
    if (!seen.insert(identity_key(*valid)).second) continue;
    out.push_back(std::move(*valid));
  }
  return out;
}

}  // namespace talvorin::domain::vocabulary
