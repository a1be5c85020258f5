/*
 * Encodes, decodes and checks the vocabulary marks of a transcript line. A stored column goes
 * through parse_stored_marks, which parses the array, decodes each mark with from_json and then
 * runs validate_all on the whole list against the line's text. Decoding checks only the shape of
 * one mark; validate_all needs the text and the neighbouring marks, so it comes last. Writing goes
 * through the templates, for text and tree alike.
 */
#include "domain/session/transcript_vocabulary_mark.hpp"

#include "domain/json_fields.hpp"
#include "domain/text_checks.hpp"

namespace talvorin::domain::session {
namespace {
// One error for each fault in stored marks, so callers of parse_stored_marks do not see which
// check failed.
WorkspaceError invalid_marks() { return WorkspaceError::vault("The stored vocabulary annotations are invalid."); }
}  // namespace

template <JsonOutput Out>
void write_json(Out& out, const TranscriptVocabularyMark& mark) {
  out.begin_object();
  field(out, "source", vocabulary::kClinicianSource);
  field(out, "start", mark.start);
  field(out, "end", mark.end);
  field(out, "original", mark.original);
  field(out, "term", mark.term);
  out.end_object();
}
template void write_json(JsonWriter&, const TranscriptVocabularyMark&);
template void write_json(JsonBuilder&, const TranscriptVocabularyMark&);

template <JsonOutput Out>
void write_json(Out& out, const std::vector<TranscriptVocabularyMark>& marks) {
  out.begin_array();
  for (const auto& mark : marks) write_json(out, mark);
  out.end_array();
}
// The transcript line's write_json, in another source file, links to these two forms.
template void write_json(JsonWriter&, const std::vector<TranscriptVocabularyMark>&);
template void write_json(JsonBuilder&, const std::vector<TranscriptVocabularyMark>&);

nlohmann::ordered_json TranscriptVocabularyMark::to_json() const {
  return build_tree([&](JsonBuilder& out) { write_json(out, *this); });
}

Result<TranscriptVocabularyMark> TranscriptVocabularyMark::from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {"source", "start", "end", "original", "term"}, UnknownKeys::Refuse));
  // The source is checked but not assigned: the mark keeps its default, Clinician, which this word
  // stands for.
  if (TRY(required_string(value, "source")) != vocabulary::kClinicianSource) {
    return std::unexpected(decode_error("unknown vocabulary source"));
  }
  TranscriptVocabularyMark mark;
  // The limit passed is the largest 32-bit value, so the narrowing cast keeps the number
  // unchanged.
  mark.start = static_cast<std::uint32_t>(TRY(required_u64(value, "start", UINT32_MAX)));
  mark.end = static_cast<std::uint32_t>(TRY(required_u64(value, "end", UINT32_MAX)));
  mark.original = TRY(required_string(value, "original"));
  mark.term = TRY(required_string(value, "term"));
  return mark;
}

Status TranscriptVocabularyMark::validate_all(std::string_view line_text,
                                              const std::vector<TranscriptVocabularyMark>& marks) {
  // Offsets count UTF-16 units, so the length must too. A character outside the basic plane takes
  // four bytes in UTF-8 but two units, and a byte count would accept an end beyond the text.
  const std::size_t length = domain::utf16_length(line_text);
  std::uint32_t previous_end = 0;
  for (const auto& mark : marks) {
    // Ranges are half open and may touch: after 0..4, a mark 4..7 passes and 3..6 fails. An empty
    // range such as 4..4 fails the first test.
    if (mark.start >= mark.end || mark.end > length || mark.start < previous_end)
      return std::unexpected(invalid_marks());
    const vocabulary::VocabularyReplacement replacement{mark.original, mark.term, mark.source};
    if (!vocabulary::validate(replacement)) return std::unexpected(invalid_marks());
    previous_end = mark.end;
  }
  return {};
}

nlohmann::ordered_json marks_to_json(const std::vector<TranscriptVocabularyMark>& marks) {
  return build_tree([&](JsonBuilder& out) { write_json(out, marks); });
}

Result<std::vector<TranscriptVocabularyMark>> parse_stored_marks(std::string_view stored, std::string_view line_text) {
  // Most lines have no marks: their column is read without a parser.
  if (stored == "[]") return std::vector<TranscriptVocabularyMark>{};
  // An array with other spacing, such as "[ ]", takes this path and also ends as an empty list.
  auto parsed = domain::parse_json_text(stored);
  if (!parsed || !parsed->is_array()) return std::unexpected(invalid_marks());
  std::vector<TranscriptVocabularyMark> marks;
  for (const auto& item : *parsed) {
    auto mark = TranscriptVocabularyMark::from_json(item);
    // The decoder's own error is dropped here in favour of the stored-annotation error.
    if (!mark) return std::unexpected(invalid_marks());
    marks.push_back(std::move(*mark));
  }
  TRY_VOID(TranscriptVocabularyMark::validate_all(line_text, marks));
  return marks;
}

}  // namespace talvorin::domain::session
