/*
 * Writes a transcript, its parts and its edit lease as JSON objects with a fixed key order. One
 * template per type does the work for both outputs: JsonWriter and JsonBuilder. The lease nests
 * the transcript, which nests its lines, replacements and provenance, each through its own
 * write_json. The to_json functions run the same templates through build_tree, so a key added to a
 * template appears in both forms.
 */
#include "domain/session/session_transcript.hpp"

namespace talvorin::domain::session {

// The source value comes from the shared constant, and replacement.source is not read. A second
// kind of source would need a change here as well as in the enum.
template <JsonOutput Out>
void write_json(Out& out, const TranscriptVocabularyReplacement& replacement) {
  out.begin_object();
  field(out, "source", vocabulary::kClinicianSource);
  field(out, "wordIndex", replacement.word_index);
  field(out, "original", replacement.original);
  field(out, "replacement", replacement.replacement);
  field(out, "term", replacement.term);
  field(out, "startSeconds", replacement.start_seconds);
  field(out, "endSeconds", replacement.end_seconds);
  out.end_object();
}
// The template bodies live in this source file, so other files can link only to the forms
// instantiated here. Another output type needs its own line after each template.
template void write_json(JsonWriter&, const TranscriptVocabularyReplacement&);
template void write_json(JsonBuilder&, const TranscriptVocabularyReplacement&);

template <JsonOutput Out>
void write_json(Out& out, const TranscriptProvenance& provenance) {
  out.begin_object();
  field(out, "origin", as_str(provenance.origin));
  field(out, "speechEngineVersion", provenance.speech_engine_version);
  field(out, "asrModelId", provenance.asr_model_id);
  field(out, "asrRevision", provenance.asr_revision);
  field(out, "diarizerModelId", provenance.diarizer_model_id);
  field(out, "diarizerRevision", provenance.diarizer_revision);
  field(out, "computeUnits", provenance.compute_units);
  field(out, "attributionPolicyVersion", provenance.attribution_policy_version);
  field(out, "createdAt", provenance.created_at);
  out.end_object();
}
template void write_json(JsonWriter&, const TranscriptProvenance&);
template void write_json(JsonBuilder&, const TranscriptProvenance&);

template <JsonOutput Out>
void write_json(Out& out, const SessionTranscript& transcript) {
  out.begin_object();
  field(out, "sessionId", transcript.session_id);
  // A nested value takes two steps, the key and then the value. The array is opened even when
  // there are no lines, so the page gets an empty array and not a missing key.
  out.key("lines");
  out.begin_array();
  for (const auto& line : transcript.lines) write_json(out, line);
  out.end_array();
  out.key("vocabularyReplacements");
  out.begin_array();
  for (const auto& replacement : transcript.vocabulary_replacements) write_json(out, replacement);
  out.end_array();
  out.key("provenance");
  // Resolves to the provenance template above, which opens and closes its own object; only the key
  // is written here.
  write_json(out, transcript.provenance);
  field(out, "revision", transcript.revision);
  out.end_object();
}
template void write_json(JsonWriter&, const SessionTranscript&);
template void write_json(JsonBuilder&, const SessionTranscript&);

template <JsonOutput Out>
void write_json(Out& out, const TranscriptEditLease& lease) {
  out.begin_object();
  field(out, "id", lease.id);
  out.key("transcript");
  write_json(out, lease.transcript);
  out.end_object();
}
template void write_json(JsonWriter&, const TranscriptEditLease&);
template void write_json(JsonBuilder&, const TranscriptEditLease&);

// The tree form has no field list of its own; it replays write_json into a JsonBuilder.
nlohmann::ordered_json to_json(const TranscriptVocabularyReplacement& replacement) {
  return build_tree([&](JsonBuilder& out) { write_json(out, replacement); });
}

nlohmann::ordered_json to_json(const TranscriptProvenance& provenance) {
  return build_tree([&](JsonBuilder& out) { write_json(out, provenance); });
}

nlohmann::ordered_json to_json(const SessionTranscript& transcript) {
  return build_tree([&](JsonBuilder& out) { write_json(out, transcript); });
}

nlohmann::ordered_json to_json(const TranscriptEditLease& lease) {
  return build_tree([&](JsonBuilder& out) { write_json(out, lease); });
}

}  // namespace talvorin::domain::session
