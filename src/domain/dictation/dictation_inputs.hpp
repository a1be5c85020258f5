// The page's inputs that start dictation into an editor and stop one generation of it, with
// their strict readers. Values.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain::dictation {

struct StartDictationInput {
  std::string editor_id;
  static Result<StartDictationInput> from_json(const nlohmann::json& value);
};

struct DictationGenerationInput {
  std::string generation;
  static Result<DictationGenerationInput> from_json(const nlohmann::json& value);
};

}  // namespace talvorin::domain::dictation
