/*
 * Converts an engine blocker to JSON and back, using the word tables for its enums. The reader
 * refuses unknown keys and unknown words, and quotes the bad word in the error. Absent optional
 * values are written as null.
 */
#include "domain/speech/engine_work.hpp"

#include "domain/json_fields.hpp"

namespace talvorin::domain::speech {

nlohmann::ordered_json EngineBlocker::to_json() const {
  nlohmann::ordered_json out;
  out["kind"] = as_str(kind);
  out["preparation"] = preparation ? nlohmann::ordered_json(as_str(*preparation)) : nlohmann::ordered_json(nullptr);
  out["stage"] = stage ? nlohmann::ordered_json(as_str(*stage)) : nlohmann::ordered_json(nullptr);
  // Written even when stage is null, since the reader requires this key.
  out["stageStartedAt"] = stage_started_at;
  return out;
}

Result<EngineBlocker> EngineBlocker::from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {"kind", "preparation", "stage", "stageStartedAt"}, UnknownKeys::Refuse));
  EngineBlocker blocker;
  const std::string kind = TRY(required_string(value, "kind"));
  const auto parsed_kind = kEngineWorkKindWords.find(kind);
  if (!parsed_kind) return std::unexpected(decode_error("unknown engine work kind `" + kind + "`"));
  blocker.kind = *parsed_kind;
  // An absent value leaves the field empty, but a word that is present must match the table; an
  // unknown one is an error, not an empty field.
  if (auto preparation = TRY(optional_string(value, "preparation"))) {
    const auto parsed = kModelCapabilityWords.find(*preparation);
    if (!parsed) return std::unexpected(decode_error("unknown capability `" + *preparation + "`"));
    blocker.preparation = *parsed;
  }
  if (auto stage = TRY(optional_string(value, "stage"))) {
    const auto parsed = kTranscriptionStageWords.find(*stage);
    if (!parsed) return std::unexpected(decode_error("unknown stage `" + *stage + "`"));
    blocker.stage = *parsed;
  }
  blocker.stage_started_at = TRY(required_string(value, "stageStartedAt"));
  return blocker;
}

}  // namespace talvorin::domain::speech
