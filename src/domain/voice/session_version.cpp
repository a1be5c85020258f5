/*
 * Converts a session version to and from JSON under the same four keys, and tests its values for
 * plausibility. Decoding and that test are separate steps: from_json does no range check of its
 * own, so a caller that needs one calls well_formed on the result.
 */
#include "domain/voice/session_version.hpp"

#include "core/base/try.hpp"

namespace talvorin::domain::voice {

bool VoiceSessionVersion::well_formed() const {
  return !session_id.is_nil() && generation >= 0 && transcript_revision >= 0 && speaker_revision >= 0;
}

nlohmann::ordered_json VoiceSessionVersion::to_json() const {
  nlohmann::ordered_json out;
  out["sessionId"] = session_id.to_string();
  out["generation"] = generation;
  out["transcriptRevision"] = transcript_revision;
  out["speakerRevision"] = speaker_revision;
  return out;
}

domain::Decoded<VoiceSessionVersion> VoiceSessionVersion::from_json(const nlohmann::json& value) {
  // Each TRY returns the first decoding error to the caller, so a partly filled version never gets
  // out.
  auto fields = TRY(
      domain::FieldReader::open(value, {{"sessionId"}, {"generation"}, {"transcriptRevision"}, {"speakerRevision"}}));
  VoiceSessionVersion out;
  const auto text = TRY(fields.string("sessionId"));
  const auto id = Uuid::parse(text);
  if (!id) return std::unexpected(domain::DecodeError("invalid value: string \"" + text + "\", expected a UUID"));
  out.session_id = *id;
  out.generation = TRY(fields.int64("generation"));
  out.transcript_revision = TRY(fields.int64("transcriptRevision"));
  out.speaker_revision = TRY(fields.int64("speakerRevision"));
  return out;
}

}  // namespace talvorin::domain::voice
