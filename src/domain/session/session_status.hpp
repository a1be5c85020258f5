// The ten stored session statuses; the same words are stored, written in JSON and shown.
#pragma once

#include <string_view>

#include "domain/word_table.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain::session {

// The word, not the enumerator's number, is what leaves this type. A new status needs its own pair
// in kSessionStatusWords, because both as_str and parse_stored_status go through that table.
enum class SessionStatusLabel {
  Importing,
  ImportFailed,
  NotesDraft,
  Recording,
  RecordingInterrupted,
  AudioReady,
  Transcribing,
  NeedsReview,
  Completed,
  TranscriptionFailed,
};

// Changing a word here also changes what parse_stored_status accepts, so rows already holding the
// old word would be refused.
inline constexpr auto kSessionStatusWords = make_word_table<SessionStatusLabel>(
    std::pair{SessionStatusLabel::Importing, "Importing"}, std::pair{SessionStatusLabel::ImportFailed, "Import failed"},
    std::pair{SessionStatusLabel::NotesDraft, "Notes draft"}, std::pair{SessionStatusLabel::Recording, "Recording"},
    std::pair{SessionStatusLabel::RecordingInterrupted, "Recording interrupted"},
    std::pair{SessionStatusLabel::AudioReady, "Audio ready"},
    std::pair{SessionStatusLabel::Transcribing, "Transcribing"},
    std::pair{SessionStatusLabel::NeedsReview, "Needs review"}, std::pair{SessionStatusLabel::Completed, "Completed"},
    std::pair{SessionStatusLabel::TranscriptionFailed, "Transcription failed"});

constexpr std::string_view as_str(SessionStatusLabel status) { return kSessionStatusWords.word(status); }

// The reverse of as_str: "Import failed" gives ImportFailed. A text with no match becomes a vault
// error and is not replaced by a default status.
inline Result<SessionStatusLabel> parse_stored_status(std::string_view stored) {
  if (auto found = kSessionStatusWords.find(stored)) return *found;
  return std::unexpected(WorkspaceError::vault("Stored session status is invalid."));
}

}  // namespace talvorin::domain::session
