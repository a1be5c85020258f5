// How a session's audio came to be; a notes-only session has no audio and no transcript.
// Stored words differ from the JSON words.
#pragma once

#include <string_view>

#include "domain/word_table.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain::session {

// Turns a capture mode into words and back through two separate tables, one for storage and one
// for JSON, and gates audio work on the mode. A word must be read by the parser of the table that
// wrote it: NotesOnly is stored as "notes" but goes to the page as "NotesOnly".
enum class CaptureMode { Recorded, Uploaded, NotesOnly };

// Changing a word here makes values already saved under the old word fail in
// parse_stored_capture_mode.
inline constexpr auto kCaptureModeStored = make_word_table<CaptureMode>(std::pair{CaptureMode::Recorded, "recorded"},
                                                                        std::pair{CaptureMode::Uploaded, "uploaded"},
                                                                        std::pair{CaptureMode::NotesOnly, "notes"});

inline constexpr auto kCaptureModeJson = make_word_table<CaptureMode>(std::pair{CaptureMode::Recorded, "Recorded"},
                                                                      std::pair{CaptureMode::Uploaded, "Uploaded"},
                                                                      std::pair{CaptureMode::NotesOnly, "NotesOnly"});

constexpr std::string_view as_stored(CaptureMode mode) { return kCaptureModeStored.word(mode); }
constexpr std::string_view as_json_word(CaptureMode mode) { return kCaptureModeJson.word(mode); }

// An unknown word gives a vault error here and a validation error in the JSON parser, which keeps
// bad saved data apart from bad input.
inline Result<CaptureMode> parse_stored_capture_mode(std::string_view stored) {
  if (auto found = kCaptureModeStored.find(stored)) return *found;
  return std::unexpected(WorkspaceError::vault("Stored session capture mode is invalid."));
}

inline Result<CaptureMode> parse_json_capture_mode(std::string_view word) {
  if (auto found = kCaptureModeJson.find(word)) return *found;
  return std::unexpected(WorkspaceError::validation("Choose a valid capture mode."));
}

// Looks at the mode alone, so success does not show that an audio file is present.
inline Status require_audio(CaptureMode mode) {
  if (mode == CaptureMode::NotesOnly) {
    return std::unexpected(WorkspaceError::conflict("This notes-only session has no audio."));
  }
  return {};
}

}  // namespace talvorin::domain::session
