/*
 * Turns a transcript line into JSON and back, and formats the clock text of a time in seconds.
 * Writing and reading use the same eleven keys, and the reader refuses others, so a new field must
 * be added to write_json, the allowed keys and the reads together. Vocabulary marks are handed to
 * their own type in both directions.
 */
#include "domain/session/transcript_line.hpp"

#include <cmath>
#include <cstdio>

#include "domain/json_fields.hpp"

namespace talvorin::domain::session {

template <JsonOutput Out>
void write_json(Out& out, const TranscriptLineRecord& line) {
  out.begin_object();
  field(out, "id", line.id);
  field(out, "time", line.time);
  field(out, "startSeconds", line.start_seconds);
  field(out, "endSeconds", line.end_seconds);
  field(out, "speaker", line.speaker);
  field(out, "text", line.text);
  field(out, "originalSpeaker", line.original_speaker);
  field(out, "originalText", line.original_text);
  field(out, "textCorrected", line.text_corrected);
  field(out, "speakerCorrected", line.speaker_corrected);
  // The marks go through the vector overload, which writes the surrounding array itself.
  out.key("vocabularyMarks");
  write_json(out, line.vocabulary_marks);
  out.end_object();
}
template void write_json(JsonWriter&, const TranscriptLineRecord&);
template void write_json(JsonBuilder&, const TranscriptLineRecord&);

nlohmann::ordered_json to_json(const TranscriptLineRecord& line) {
  return build_tree([&](JsonBuilder& out) { write_json(out, line); });
}

// Fields are read in turn and the first failure is returned, so the caller gets a whole line or an
// error. The time text is taken as sent and is not recomputed from startSeconds.
Result<TranscriptLineRecord> line_from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value,
                          {"id", "time", "startSeconds", "endSeconds", "speaker", "text", "originalSpeaker",
                           "originalText", "textCorrected", "speakerCorrected", "vocabularyMarks"},
                          UnknownKeys::Refuse));
  TranscriptLineRecord line;
  line.id = TRY(required_string(value, "id"));
  line.time = TRY(required_string(value, "time"));
  line.start_seconds = TRY(required_double(value, "startSeconds"));
  line.end_seconds = TRY(required_double(value, "endSeconds"));
  line.speaker = TRY(required_string(value, "speaker"));
  line.text = TRY(required_string(value, "text"));
  line.original_speaker = TRY(required_string(value, "originalSpeaker"));
  line.original_text = TRY(required_string(value, "originalText"));
  line.text_corrected = TRY(required_bool(value, "textCorrected"));
  line.speaker_corrected = TRY(required_bool(value, "speakerCorrected"));
  // Each mark is decoded on its own. Order, overlap and fit to the text are the subject of
  // validate_all, which is not called here.
  for (const auto& mark : *TRY(required_array(value, "vocabularyMarks"))) {
    line.vocabulary_marks.push_back(TRY(TranscriptVocabularyMark::from_json(mark)));
  }
  return line;
}

// Fractions are dropped, not rounded: 59.9 gives "00:59". For 3725.8 the whole seconds are 3725,
// so hours are 1, minutes 125 / 60 = 2 and seconds 5, giving "1:02:05".
std::string clock_text(double seconds) {
  // NaN, infinities, zero and negative values all become 0 and print as "00:00". The test comes
  // before the cast because converting a NaN or an infinity to an integer is undefined.
  const auto whole = std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(std::floor(seconds)) : 0LL;
  const long long hours = whole / 3600;
  const long long minutes = (whole % 3600) / 60;
  const long long secs = whole % 60;
  char buffer[48];
  if (hours > 0) {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", hours, minutes, secs);
  } else {
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", minutes, secs);
  }
  return std::string(buffer);
}

}  // namespace talvorin::domain::session
