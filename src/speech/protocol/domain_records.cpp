/*
 * Checks vocabulary replacements, dictation batches and microphone ids against fixed limits,
 * leaning on the text helpers for counting and scanning characters.
 */
#include "speech/protocol/domain_records.hpp"

#include "speech/protocol/text_rules.hpp"

namespace talvorin::speech::protocol {
namespace {

constexpr std::string_view kEvidenceInvalid = "The vocabulary replacement evidence is invalid.";
constexpr std::string_view kTermTooShort = "Use a word or phrase of at least two characters.";

// A single clean line: no control characters, nothing to trim, at most `max` characters.
bool is_clean_single_line(std::string_view text, std::size_t max) {
  // A text without a count fails here. An empty text passes, so callers that need content must
  // check for it themselves.
  const auto count = scalar_count(text);
  return count && *count <= max && has_no_control(text) && trim_unicode_whitespace(text) == text;
}

// An approximation by range: U+00E9 counts as a letter, the dash U+2014 does not, and nothing from
// U+0080 to U+00BF does.
bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Past ASCII, letters and digits are the bulk of every script; punctuation blocks are not.
  return c >= 0xC0 && !(c >= 0x2000 && c <= 0x2BFF) && !(c >= 0x3000 && c <= 0x303F);
}

}  // namespace

Status VocabularyReplacement::validate() const {
  if (original.empty() || !is_clean_single_line(original, 256)) {
    return std::unexpected(WorkspaceError::validation(std::string(kEvidenceInvalid)));
  }
  if (!is_clean_single_line(term, 128)) {
    return std::unexpected(WorkspaceError::validation(std::string(kEvidenceInvalid)));
  }
  bool has_alnum = false;
  // The callback returns true each time, so the walk never reports a stop; the result is gathered
  // in has_alnum.
  for_each_scalar(term, [&](char32_t c) { return has_alnum = has_alnum || is_letter_or_digit(c), true; });
  // The count can be dereferenced because the clean-line check has passed. "C" is too short, "--"
  // has no letter or digit, "C1" passes.
  if (*scalar_count(term) < 2 || !has_alnum) {
    return std::unexpected(WorkspaceError::validation(std::string(kTermTooShort)));
  }
  return {};
}

// An empty batch is valid.
bool validate_dictation_batch(const std::vector<DictationDelta>& events) {
  if (events.size() > 2) return false;
  std::size_t total = 0;
  for (const DictationDelta& e : events) total += e.text.size();
  // Bytes are totalled before any decoding; two texts of 4,096 four-byte characters reach exactly
  // 32,768.
  if (total > 32'768) return false;
  for (const DictationDelta& e : events) {
    const auto count = scalar_count(e.text);
    if (!count || *count > 4'096) return false;
    const bool clean = for_each_scalar(e.text, [](char32_t c) { return c == '\t' || c == '\n' || !is_control(c); });
    if (!clean) return false;
  }
  return true;
}

Result<std::string> validate_device_id(std::string_view id) {
  if (!is_clean_text(id, 1, 512)) return std::unexpected(WorkspaceError::validation("Choose an available microphone."));
  return std::string(id);
}

}  // namespace talvorin::speech::protocol
