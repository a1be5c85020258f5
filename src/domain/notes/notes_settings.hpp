// The notes settings the page reads: voice dictation on or off, with the revision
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

}  // namespace talvorin::domain::notes
