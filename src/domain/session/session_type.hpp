// The kind of appointment a session was; stored and sent as the same words.
#pragma once

#include <string_view>

#include "domain/word_table.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain::session {

enum class SessionType { InitialConsultation, FollowUp, CheckIn };

inline constexpr auto kSessionTypeWords = make_word_table<SessionType>(
    std::pair{SessionType::InitialConsultation, "Initial consultation"}, std::pair{SessionType::FollowUp, "Follow-up"},
    std::pair{SessionType::CheckIn, "Check-in"});

constexpr std::string_view as_str(SessionType type) { return kSessionTypeWords.word(type); }

inline Result<SessionType> parse_stored_session_type(std::string_view stored) {
  if (auto found = kSessionTypeWords.find(stored)) return *found;
  return std::unexpected(WorkspaceError::vault("Stored session type is invalid."));
}

// The page's word: the same texts, refused as input rather than as stored data.
inline Result<SessionType> parse_session_type_input(std::string_view word) {
  if (auto found = kSessionTypeWords.find(word)) return *found;
  return std::unexpected(WorkspaceError::validation("Choose a session type."));
}

}  // namespace talvorin::domain::session
