/*
 * Turns the page's JSON for starting and stopping dictation into typed inputs: each reader checks
 * the object and its one allowed key before it reads the string, and returns the input or the
 * error.
 */
#include "domain/dictation/dictation_inputs.hpp"

#include "domain/json_fields.hpp"

namespace talvorin::domain::dictation {

Result<StartDictationInput> StartDictationInput::from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {"editorId"}, UnknownKeys::Refuse));
  return StartDictationInput{TRY(required_string(value, "editorId"))};
}

Result<DictationGenerationInput> DictationGenerationInput::from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {"generation"}, UnknownKeys::Refuse));
  return DictationGenerationInput{TRY(required_string(value, "generation"))};
}

}  // namespace talvorin::domain::dictation
