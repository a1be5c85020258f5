// One transcript line as the page sees it: the effective speaker and text after the
// clinician's corrections, and the originals they replaced.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/json_writer.hpp"
#include "domain/session/transcript_vocabulary_mark.hpp"

namespace talvorin::domain::session {

struct TranscriptLineRecord {
  std::string id;
  std::string time;  // clock text of the start, "mm:ss" or "h:mm:ss"
  double start_seconds = 0;
  double end_seconds = 0;
  std::string speaker;
  std::string text;
  std::string original_speaker;
  std::string original_text;
  bool text_corrected = false;
  bool speaker_corrected = false;
  std::vector<TranscriptVocabularyMark> vocabulary_marks;

  friend bool operator==(const TranscriptLineRecord&, const TranscriptLineRecord&) = default;
};

// The page form, as text or as a tree (`to_json`).
template <JsonOutput Out>
void write_json(Out& out, const TranscriptLineRecord& line);
nlohmann::ordered_json to_json(const TranscriptLineRecord& line);
Result<TranscriptLineRecord> line_from_json(const nlohmann::json& value);

// The clock text of a line start: whole seconds, "mm:ss" below an hour, else "h:mm:ss".
std::string clock_text(double seconds);

}  // namespace talvorin::domain::session
