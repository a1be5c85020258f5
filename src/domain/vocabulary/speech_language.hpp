// The speech language of new sessions, in the least form the workspace settings need:
// one value, written "en" in JSON and in the vault.
#pragma once

#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "domain/json_input.hpp"

namespace talvorin::domain::vocabulary::builtin {

enum class SpeechLanguage { English };

constexpr std::string_view as_str(SpeechLanguage) { return "en"; }

inline Result<SpeechLanguage> parse_stored_speech_language(std::string_view word) {
  if (word == "en") return SpeechLanguage::English;
  return std::unexpected(WorkspaceError::vault("The saved speech language is unsupported."));
}

inline domain::Decoded<SpeechLanguage> speech_language_from_json(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(domain::DecodeError("invalid type: expected a string"));
  if (value.get<std::string>() != "en") return std::unexpected(domain::unknown_variant(value.get<std::string>()));
  return SpeechLanguage::English;
}

}  // namespace talvorin::domain::vocabulary::builtin
