// The role a session speaker plays; stored in `session_speakers.role` as the same words.
#pragma once

#include <string_view>

#include "domain/word_table.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain::session {

// A role is kept as its word, so a new role needs a pair in kSpeakerRoleWords before it can be
// written or read.
enum class SpeakerRole { Therapist, Client, Other, Unassigned };

inline constexpr auto kSpeakerRoleWords = make_word_table<SpeakerRole>(
    std::pair{SpeakerRole::Therapist, "Therapist"}, std::pair{SpeakerRole::Client, "Client"},
    std::pair{SpeakerRole::Other, "Other"}, std::pair{SpeakerRole::Unassigned, "Unassigned"});

constexpr std::string_view as_str(SpeakerRole role) { return kSpeakerRoleWords.word(role); }

// For stored data: an unmatched word is a vault error. It does not fall back to Unassigned, which
// has a stored word of its own.
inline Result<SpeakerRole> parse_stored_role(std::string_view stored) {
  if (auto found = kSpeakerRoleWords.find(stored)) return *found;
  return std::unexpected(WorkspaceError::vault("Stored speaker role is invalid."));
}

}  // namespace talvorin::domain::session
