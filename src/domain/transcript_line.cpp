#include "domain/transcript_line.hpp"

#include <cmath>
#include <cstdio>

#include "domain/json_fields.hpp"

namespace talvorin::domain::session {

nlohmann::ordered_json to_json(const TranscriptLineRecord& line) {
  nlohmann::ordered_json out;
  out["id"] = line.id;
  out["time"] = line.time;
  out["startSeconds"] = line.start_seconds;
  out["endSeconds"] = line.end_seconds;
  out["speaker"] = line.speaker;
  out["text"] = line.text;
  out["originalSpeaker"] = line.original_speaker;
  out["originalText"] = line.original_text;
  out["textCorrected"] = line.text_corrected;
  out["speakerCorrected"] = line.speaker_corrected;
  out["vocabularyMarks"] = marks_to_json(line.vocabulary_marks);
  return out;
}

Result<TranscriptLineRecord> line_from_json(const nlohmann::json& value) {
  using namespace json_fields;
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
