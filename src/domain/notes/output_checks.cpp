/*
 * Judges a model's draft both while it streams and once it is complete. Both paths bound the byte
 * size, parse the text into a ModelValue and pass it to check_progress_value, which walks the
 * sections of the format and returns the first failure. The streaming path then builds a preview,
 * and the finished path goes on to validate_summary_value and a sentence-ending check. Text still
 * being written gets a few exemptions, so that a half-typed label or sentence does not end a good
 * draft.
 */
#include "domain/notes/output_checks.hpp"

#include <set>
#include <string>

#include "domain/notes/output_schema.hpp"
#include "domain/notes/recap.hpp"
#include "domain/unicode_case.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::notes::summary::generation {

using notes::NoteFormat;
using notes::SectionKind;

namespace {

constexpr std::size_t kStatementChars = 512;
constexpr std::size_t kRepetitionWords = 6;

// With a count of 12, "L7" passes, while "L0", "L07" and "L13" are schema errors. A lone "L"
// passes only when the caller says the label may still be growing.
std::optional<SummaryOutputError> check_label(const ModelValue& label, char letter, std::size_t count,
                                              bool bare_allowed) {
  if (!label.is_string() || label.text.empty() || label.text[0] != letter) return SummaryOutputError::Schema;
  const std::string_view digits = std::string_view(label.text).substr(1);
  if (digits.empty()) return bare_allowed ? std::nullopt : std::optional(SummaryOutputError::Schema);
  if (digits.size() > 1 && digits[0] == '0') return SummaryOutputError::Schema;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return SummaryOutputError::Schema;
    // Refuses before the multiplication could overflow; a wrapped number might otherwise land
    // between 1 and count.
    if (n > (UINT64_MAX - 9) / 10) return SummaryOutputError::Schema;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n < 1 || n > count) return SummaryOutputError::Schema;
  return std::nullopt;
}

// Lowercase words stripped of leading and trailing non-alphanumeric characters.
std::string sentence_key(std::string_view sentence, std::size_t& words) {
  std::string key;
  words = 0;
  std::size_t i = 0;
  while (i < sentence.size()) {
    while (i < sentence.size()) {
      std::size_t next = i;
      if (!domain::is_white_space(domain::decode_at(sentence, next))) break;
      i = next;
    }
    const std::size_t start = i;
    while (i < sentence.size()) {
      std::size_t next = i;
      if (domain::is_white_space(domain::decode_at(sentence, next))) break;
      i = next;
    }
    std::string_view word = sentence.substr(start, i - start);
    // The position is taken by value, so the decoder's advance does not move the caller's index.
    const auto alnum = [](std::string_view w, std::size_t at) {
      const char32_t c = domain::decode_at(w, at);
      return domain::is_alphabetic(c) || domain::is_numeric(c);
    };
    while (!word.empty() && !alnum(word, 0)) {
      std::size_t at = 0;
      domain::decode_at(word, at);
      word.remove_prefix(at);
    }
    while (!word.empty()) {
      // Steps back over UTF-8 continuation bytes to the first byte of the last character, so that
      // a multi-byte character is tested and removed whole.
      std::size_t last = word.size() - 1;
      while (last > 0 && (static_cast<unsigned char>(word[last]) & 0xC0) == 0x80) --last;
      if (alnum(word, last)) break;
      word.remove_suffix(word.size() - last);
    }
    // A word made only of punctuation, such as a lone dash, is neither counted nor added to the
    // key.
    if (word.empty()) continue;
    if (words++ > 0) key.push_back(' ');
    key += domain::to_lower(word);
  }
  return key;
}

// Looks behind closing marks for the full stop, so "She agreed (fully.)" passes and "She agreed
// (fully)" fails. Text that holds nothing else once these are stripped also fails.
bool ends_as_sentence(std::string_view text) {
  std::string_view rest = text;
  // Trailing white space, then closing quotes and brackets.
  while (!rest.empty()) {
    std::size_t last = rest.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(rest[last]) & 0xC0) == 0x80) --last;
    std::size_t at = last;
    const char32_t c = domain::decode_at(rest, at);
    if (!domain::is_white_space(c)) break;
    rest.remove_suffix(rest.size() - last);
  }
  while (!rest.empty()) {
    std::size_t last = rest.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(rest[last]) & 0xC0) == 0x80) --last;
    std::size_t at = last;
    const char32_t c = domain::decode_at(rest, at);
    if (c != U'"' && c != U'\'' && c != 0x201D && c != 0x2019 && c != U')' && c != U']') break;
    rest.remove_suffix(rest.size() - last);
  }
  return !rest.empty() && (rest.back() == '.' || rest.back() == '!' || rest.back() == '?');
}

}  // namespace

std::optional<SummaryOutputError> check_progress_value(const ModelValue& value, bool partial, const NoteFormat& format,
                                                       bool recap, std::optional<std::size_t> source_count) {
  // Values of the wrong shape are passed over here and below, not reported; in validate_output
  // they still reach validate_summary_value.
  if (!value.is_object()) return std::nullopt;
  const char letter = recap ? 'R' : 'L';
  // The last member is taken as the place where the output currently stops; the exemptions for
  // unfinished text depend on it.
  const std::string_view last_key = value.members.empty() ? std::string_view() : value.members.back().first;
  for (const auto& section : format.sections) {
    const ModelValue* array = value.find(section.key);
    if (array == nullptr || !array->is_array()) continue;
    if (array->items.size() > section_statement_cap(format, section)) return SummaryOutputError::Bounds;
    // A fresh set for each section, so the same sentence may appear in two sections but not twice
    // in one, even across different statements.
    std::set<std::string> keys;
    for (std::size_t e = 0; e < array->items.size(); ++e) {
      const ModelValue& element = array->items[e];
      if (!element.is_object() || element.members.empty()) continue;
      const ModelValue* text = element.find("text");
      if (text == nullptr || !text->is_string()) continue;
      const bool last_statement = e + 1 == array->items.size() && last_key == section.key;
      const std::string_view last_member = element.members.back().first;
      if (source_count) {
        const ModelValue* cite = element.find("cite");
        if (cite != nullptr && cite->is_array()) {
          for (std::size_t c = 0; c < cite->items.size(); ++c) {
            // All four conditions together single out the label being typed at the very end of the
            // stream. Once its closing quote arrives, partial is false and a bare letter is
            // refused.
            const bool bare_allowed = partial && c + 1 == cite->items.size() && last_statement && last_member == "cite";
            if (const auto bad = check_label(cite->items[c], letter, *source_count, bare_allowed)) return bad;
          }
        }
      }
      // Counts characters, not bytes, and applies to unfinished text too, so an overlong statement
      // fails while it is still streaming.
      if (domain::char_count(text->text) > kStatementChars) return SummaryOutputError::Bounds;
      const bool unfinished = partial && last_statement && last_member == "text";
      if (domain::trim(text->text).empty()) continue;
      const auto sentences = notes::split_recap(text->text);
      if (!sentences) return SummaryOutputError::Bounds;
      for (const auto& sentence : *sentences) {
        const std::string_view trimmed = domain::trim(sentence.text);
        // A sentence without its end mark may still grow into a different one, so comparing it now
        // could report a false repetition. Completed sentences earlier in the same text are still
        // compared.
        if (unfinished && (trimmed.empty() || std::string_view(".!?").find(trimmed.back()) == std::string_view::npos)) {
          continue;
        }
        std::size_t words = 0;
        std::string key = sentence_key(trimmed, words);
        // Short phrases may recur. From six words on, case and the punctuation around words are
        // ignored: "Sleep improved over the last week." and "sleep improved, over the last week!"
        // share one key.
        if (words < kRepetitionWords) continue;
        if (!keys.insert(std::move(key)).second) return SummaryOutputError::Repetition;
      }
    }
  }
  return std::nullopt;
}

std::expected<ValidatedSummary, SummaryOutputError> validate_output(std::string_view output,
                                                                    const notes::SourceLabels& labels,
                                                                    const NoteFormat& format) {
  if (!format.validate()) return std::unexpected(SummaryOutputError::Schema);
  // The size is tested before parsing, so oversized output costs no parse; exactly 65536 bytes is
  // still accepted.
  if (output.size() > kOutputByteLimit) return std::unexpected(SummaryOutputError::Bounds);
  const auto value = parse_model_json(output);
  if (!value) {
    return std::unexpected(value.error() == ModelJsonFailure::Incomplete ? SummaryOutputError::Incomplete
                                                                         : SummaryOutputError::Syntax);
  }
  // The text is complete, so no exemption applies. Without a source count this pass skips
  // citations; the labels go to validate_summary_value instead.
  if (const auto failure = check_progress_value(*value, false, format, false, std::nullopt)) {
    return std::unexpected(*failure);
  }
  auto validated = validate_summary_value(output, *value, labels, format);
  if (!validated) return validated;
  if (value->is_object()) {
    for (const auto& section : format.sections) {
      const ModelValue* array = value->find(section.key);
      if (array == nullptr || !array->is_array()) continue;
      if (array->items.size() > section_statement_cap(format, section)) {
        return std::unexpected(SummaryOutputError::Bounds);
      }
      // Other section kinds may hold fragments; only prose statements must end with a full stop,
      // exclamation mark or question mark.
      if (section.kind != SectionKind::Prose) continue;
      for (const ModelValue& element : array->items) {
        if (!element.is_object()) continue;
        const ModelValue* text = element.find("text");
        if (text == nullptr || !text->is_string() || domain::trim(text->text).empty()) continue;
        if (!ends_as_sentence(text->text)) return std::unexpected(SummaryOutputError::Fragment);
      }
    }
  }
  return validated;
}

StreamedDocument stream_progress_with_sources(std::string_view output, const NoteFormat& format, bool recap,
                                              std::size_t source_count) {
  if (output.size() > kOutputByteLimit) return SummaryOutputError::Bounds;
  const auto value = parse_partial_model_json(output);
  // Output that cannot be read yet gives an empty result, not an error, so the stream can go on.
  if (!value) return std::monostate{};
  bool in_string = false;
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (!in_string) {
      in_string = output[i] == '"';
    } else if (output[i] == '\\') {
      // Skips the escaped character, so an escaped quote does not close the string. Output ending
      // in {"a":"x\" therefore counts as still inside a string. UTF-8 continuation and lead bytes
      // never equal a quote or backslash, so a byte scan is enough.
      ++i;
    } else if (output[i] == '"') {
      in_string = false;
    }
  }
  if (const auto failure = check_progress_value(*value, in_string, format, recap, source_count)) return *failure;
  return stream_document_value(*value, format);
}

}  // namespace talvorin::domain::notes::summary::generation
