// Whether a stored transcript came from the live recording or the full transcription.
#pragma once

#include <string_view>

#include "domain/word_table.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain::session {

enum class TranscriptOrigin { Live, Full };

inline constexpr auto kTranscriptOriginWords = make_word_table<TranscriptOrigin>(
    std::pair{TranscriptOrigin::Live, "live"}, std::pair{TranscriptOrigin::Full, "full"});

constexpr std::string_view as_str(TranscriptOrigin origin) { return kTranscriptOriginWords.word(origin); }

inline Result<TranscriptOrigin> parse_stored_origin(std::string_view stored) {
  if (auto found = kTranscriptOriginWords.find(stored)) return *found;
  return std::unexpected(WorkspaceError::vault("Stored transcript origin is invalid."));
}

}  // namespace talvorin::domain::session
