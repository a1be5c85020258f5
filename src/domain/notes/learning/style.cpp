#include "domain/notes/learning/style.hpp"

#include <algorithm>

#include "domain/unicode_case.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::notes::learning {

namespace style {

namespace {

constexpr std::size_t kSequenceWords = 8;

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool matches_at(std::string_view text, std::size_t pos, std::string_view pattern) {
  if (pos + pattern.size() > text.size()) return false;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    if (fold(text[pos + k]) != pattern[k]) return false;
  }
  return true;
}

bool alnum_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const char32_t c = domain::decode_at(text, start);
  return domain::is_alphabetic(c) || domain::is_numeric(c);
}

bool alnum_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  const char32_t c = domain::decode_at(text, pos);
  return domain::is_alphabetic(c) || domain::is_numeric(c);
}

}  // namespace

std::vector<terminology::Range> person_ranges(std::string_view text, const std::vector<std::string>& names) {
  std::vector<std::string> patterns;
  for (const std::string& name : names) {
    const std::string_view trimmed = domain::trim(name);
    if (trimmed.empty()) continue;
    patterns.push_back(domain::to_lower(trimmed));
    for (const terminology::Word& word : terminology::words(trimmed)) {
      if (domain::char_count(word.lower) >= 2) patterns.push_back(word.lower);
    }
  }
  std::sort(patterns.begin(), patterns.end());
  patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
  std::vector<terminology::Range> out;
  if (patterns.empty()) return out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t longest = 0;
    for (const std::string& pattern : patterns) {
      if (pattern.size() > longest && matches_at(text, pos, pattern)) longest = pattern.size();
    }
    if (longest == 0) {
      domain::decode_at(text, pos);
      continue;
    }
    if (!alnum_before(text, pos) && !alnum_at(text, pos + longest)) out.push_back({pos, pos + longest});
    pos += longest;
  }
  return out;
}

bool contains_known_person(std::string_view text, const std::vector<std::string>& names) {
  return !person_ranges(text, names).empty();
}

std::set<Sequence> eight_word_sequences(std::string_view text) {
  const auto words = terminology::words(text);
  std::set<Sequence> out;
  for (std::size_t i = 0; i + kSequenceWords <= words.size(); ++i) {
    Sequence sequence;
    for (std::size_t k = 0; k < kSequenceWords; ++k) sequence.push_back(words[i + k].lower);
    out.insert(std::move(sequence));
  }
  return out;
}

bool leaks_eight_words(std::string_view examples, std::string_view candidate, std::string_view allowed) {
  const auto from_examples = eight_word_sequences(examples);
  const auto permitted = eight_word_sequences(allowed);
  for (const Sequence& sequence : eight_word_sequences(candidate)) {
    if (from_examples.contains(sequence) && !permitted.contains(sequence)) return true;
  }
  return false;
}

}  // namespace style

namespace prompt {

bool compatible(const notes::NoteFormat& format, std::string_view section_key, LearningRule rule) {
  const notes::SectionSpec* section = format.section(section_key);
  if (section == nullptr) return false;
  if (!notes::is_builtin_id(format.id) && !section->guidance.empty()) return false;
  if (rule != LearningRule::NameActionOwner) return true;
  for (const notes::SectionSpec* homework : format.homework_sections()) {
    if (homework->key == section->key) return true;
  }
  return false;
}

}  // namespace prompt

}  // namespace talvorin::domain::notes::learning
