// The page's input that starts a mood analysis of one speaker, with its reader and check. A value.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain::mood {

struct ValidatedMoodStart {
  std::string session_id;
  std::string speaker_id;
};

struct StartMoodAnalysisInput {
  std::string session_id;
  std::string speaker_id;
  static Result<StartMoodAnalysisInput> from_json(const nlohmann::json& value);
  Result<ValidatedMoodStart> validate() const;
};

}  // namespace talvorin::domain::mood
