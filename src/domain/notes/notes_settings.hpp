// The notes settings the page reads and saves: voice dictation on or off, with the revision
// of the workspace settings row for optimistic saves.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "domain/json_fields.hpp"

namespace talvorin::domain::notes {

struct NotesSettings {
  bool voice_dictation = false;
  std::int64_t revision = 0;

  nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json out;
    out["voiceDictation"] = voice_dictation;
    out["revision"] = revision;
    return out;
  }
};

struct SaveNotesSettingsInput {
  bool voice_dictation = false;
  std::int64_t expected_revision = 0;

  static Result<SaveNotesSettingsInput> from_json(const nlohmann::json& value) {
    TRY_VOID(require_object(value, {"voiceDictation", "expectedRevision"}, UnknownKeys::Refuse));
    return SaveNotesSettingsInput{TRY(required_bool(value, "voiceDictation")),
                                  TRY(required_i64(value, "expectedRevision"))};
  }
};

}  // namespace talvorin::domain::notes
