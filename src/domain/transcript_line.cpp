/*
 * Converts a transcript line to JSON and back, and formats a time in seconds as clock text. Writer
 * and reader share one set of eleven keys, so a field added to one has to be added to the other
 * and to the reader's key list. The time text is stored beside the numeric start and is read back
 * as it stands, not computed again.
 */
#include "domain/transcript_line.hpp"

#include <cmath>
#include <cstdio>

#include "domain/json_fields.hpp"
#include "domain/json_object.hpp"

namespace talvorin::domain::session {

nlohmann::ordered_json to_json(const TranscriptLineRecord& line) {
  // The argument matches the number of keys added below.
  JsonObject out(11);
  out.add("id", line.id);
  out.add("time", line.time);
  out.add("startSeconds", line.start_seconds);
  out.add("endSeconds", line.end_seconds);
  out.add("speaker", line.speaker);
  out.add("text", line.text);
  out.add("originalSpeaker", line.original_speaker);
  out.add("originalText", line.original_text);
  out.add("textCorrected", line.text_corrected);
  out.add("speakerCorrected", line.speaker_corrected);
  out.add("vocabularyMarks", marks_to_json(line.vocabulary_marks));
  return std::move(out).take();
}

Result<TranscriptLineRecord> line_from_json(const nlohmann::json& value) {
  using namespace json_fields;
  // Unknown keys are refused, so a key that to_json writes but this list lacks would make stored
  // lines unreadable.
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
  for (const auto& mark : *TRY(required_array(value, "vocabularyMarks"))) {
    line.vocabulary_marks.push_back(TRY(TranscriptVocabularyMark::from_json(mark)));
  }
  return line;
}

std::string clock_text(double seconds) {
  // NaN, infinity and negative times show as zero. Fractions are cut off, so 59.9 gives "00:59"
  // and not "01:00".
  const auto whole = std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(std::floor(seconds)) : 0LL;
  const long long hours = whole / 3600;
  const long long minutes = (whole % 3600) / 60;
  const long long secs = whole % 60;
  char buffer[48];
  // Hours appear only when needed and are not padded: 3725 seconds gives "1:02:05", 125 seconds
  // gives "02:05".
  if (hours > 0) {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", hours, minutes, secs);
  } else {
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", minutes, secs);
  }
  return std::string(buffer);
}

}  // namespace talvorin::domain::session
