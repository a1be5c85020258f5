// A session's transcript as the page receives it: corrected lines, the vocabulary
// replacements the engine made, where the transcript came from, and its revision.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/json_writer.hpp"
#include "domain/session/transcript_line.hpp"
#include "domain/session/transcript_origin.hpp"
#include "domain/vocabulary/vocabulary_replacement.hpp"

namespace talvorin::domain::session {

struct TranscriptVocabularyReplacement {
  vocabulary::VocabularyReplacementSource source = vocabulary::VocabularyReplacementSource::Clinician;
  std::uint64_t word_index = 0;
  std::string original;
  std::string replacement;
  std::string term;
  double start_seconds = 0;
  double end_seconds = 0;
  friend bool operator==(const TranscriptVocabularyReplacement&, const TranscriptVocabularyReplacement&) = default;
};

struct TranscriptProvenance {
  TranscriptOrigin origin = TranscriptOrigin::Full;
  std::string speech_engine_version;
  std::string asr_model_id;
  std::string asr_revision;
  std::string diarizer_model_id;
  std::string diarizer_revision;
  std::string compute_units;
  std::uint32_t attribution_policy_version = 0;
  std::string created_at;
  friend bool operator==(const TranscriptProvenance&, const TranscriptProvenance&) = default;
};

struct SessionTranscript {
  std::string session_id;
  std::vector<TranscriptLineRecord> lines;
  std::vector<TranscriptVocabularyReplacement> vocabulary_replacements;
  TranscriptProvenance provenance;
  std::int64_t revision = 0;
  friend bool operator==(const SessionTranscript&, const SessionTranscript&) = default;
};

// An open edit of a transcript: the lease id and the transcript as it stood.
struct TranscriptEditLease {
  std::string id;
  SessionTranscript transcript;
};

// The page forms, as text or as a tree (`to_json`).
template <JsonOutput Out>
void write_json(Out& out, const TranscriptVocabularyReplacement& replacement);
template <JsonOutput Out>
void write_json(Out& out, const TranscriptProvenance& provenance);
template <JsonOutput Out>
void write_json(Out& out, const SessionTranscript& transcript);
template <JsonOutput Out>
void write_json(Out& out, const TranscriptEditLease& lease);
nlohmann::ordered_json to_json(const TranscriptVocabularyReplacement& replacement);
nlohmann::ordered_json to_json(const TranscriptProvenance& provenance);
nlohmann::ordered_json to_json(const SessionTranscript& transcript);
nlohmann::ordered_json to_json(const TranscriptEditLease& lease);

}  // namespace talvorin::domain::session
