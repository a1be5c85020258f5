/*
 * Builds the JSON trees of a transcript, its replacements, its provenance and its edit lease by
 * direct assignment. Each to_json returns a finished tree that the enclosing one stores under a
 * key, from lease down to line. Keys keep the order in which they are assigned, because
 * ordered_json preserves insertion order.
 */
#include "domain/session_transcript.hpp"

namespace talvorin::domain::session {

nlohmann::ordered_json to_json(const TranscriptVocabularyReplacement& replacement) {
  // Starts as null and becomes an object at the first keyed assignment.
  nlohmann::ordered_json out;
  out["source"] = vocabulary::kClinicianSource;
  out["wordIndex"] = replacement.word_index;
  out["original"] = replacement.original;
  out["replacement"] = replacement.replacement;
  out["term"] = replacement.term;
  out["startSeconds"] = replacement.start_seconds;
  out["endSeconds"] = replacement.end_seconds;
  return out;
}

nlohmann::ordered_json to_json(const TranscriptProvenance& provenance) {
  nlohmann::ordered_json out;
  out["origin"] = as_str(provenance.origin);
  out["speechEngineVersion"] = provenance.speech_engine_version;
  out["asrModelId"] = provenance.asr_model_id;
  out["asrRevision"] = provenance.asr_revision;
  out["diarizerModelId"] = provenance.diarizer_model_id;
  out["diarizerRevision"] = provenance.diarizer_revision;
  out["computeUnits"] = provenance.compute_units;
  out["attributionPolicyVersion"] = provenance.attribution_policy_version;
  out["createdAt"] = provenance.created_at;
  return out;
}

nlohmann::ordered_json to_json(const SessionTranscript& transcript) {
  nlohmann::ordered_json out;
  out["sessionId"] = transcript.session_id;
  // Made an array before the loop: a default value would stay null for a transcript with no lines.
  auto lines = nlohmann::ordered_json::array();
  for (const auto& line : transcript.lines) lines.push_back(to_json(line));
  // Moved to avoid copying the whole tree of lines; the local is not used again.
  out["lines"] = std::move(lines);
  auto replacements = nlohmann::ordered_json::array();
  for (const auto& r : transcript.vocabulary_replacements) replacements.push_back(to_json(r));
  out["vocabularyReplacements"] = std::move(replacements);
  out["provenance"] = to_json(transcript.provenance);
  out["revision"] = transcript.revision;
  return out;
}

nlohmann::ordered_json to_json(const TranscriptEditLease& lease) {
  nlohmann::ordered_json out;
  out["id"] = lease.id;
  // The whole transcript is embedded, with its revision, beside the lease id.
  out["transcript"] = to_json(lease.transcript);
  return out;
}

}  // namespace talvorin::domain::session
