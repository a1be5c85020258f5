// Transcript text as the model reads it: one line as a verbatim excerpt naming its speaker and
// role, the roster of a stretch of lines, and a long text cut to a token budget keeping its
// beginning or its end, with a visible marker. Pure apart from the token counter; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/grounding/evidence_fit.hpp"
#include "domain/session/session_speaker.hpp"
#include "domain/session/transcript_line.hpp"

namespace talvorin::domain::assistant::grounding {

// The four excerpt roles, in the order of the knowledge speaker roles.
enum class ExcerptRole : std::size_t { Unknown, Therapist, Client, Other };
std::string_view as_str(ExcerptRole role);
std::optional<ExcerptRole> excerpt_role_from(std::string_view word);

inline constexpr std::string_view kExcerptPrefix = "Verbatim transcript excerpt: ";
inline constexpr std::string_view kRosterPrefix = "Saved speaker metadata: ";
inline constexpr std::string_view kEarlierLinesMarker = "[Earlier transcript lines omitted]\n";

// The saved speaker's role in an excerpt; the clinician's own speaker is the therapist.
ExcerptRole excerpt_role(const session::SessionSpeakerRecord& speaker,
                         const std::optional<std::string>& self_speaker_id);

// Names and words are given the neutral form of record text: a transcript can never spell a tag.
std::string render_transcript_excerpt(const std::optional<std::string>& name, ExcerptRole role, std::string_view words);
// An unknown speaker id is named by the id itself, role "unknown".
std::string render_saved_transcript_excerpt(std::string_view speaker_id,
                                            std::span<const session::SessionSpeakerRecord> speakers,
                                            const std::optional<std::string>& self_speaker_id, std::string_view words);
std::string transcript_speaker_roster(std::span<const session::TranscriptLineRecord> lines,
                                      std::span<const session::SessionSpeakerRecord> speakers,
                                      const std::optional<std::string>& self_speaker_id);

// The byte range of the given text that a bounded form shows, start inclusive, end exclusive.
struct KeptRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const KeptRange&, const KeptRange&) = default;
};
struct BoundedText {
  std::string text;
  KeptRange kept;
};

Result<std::string> bounded_tokens(std::string_view text, std::size_t budget, const TokenCounter& count);
Result<BoundedText> bounded_source_prefix(std::string_view text, std::size_t budget, const TokenCounter& count);
Result<BoundedText> bounded_source_tail(std::string_view text, std::size_t budget, const TokenCounter& count);

}  // namespace talvorin::domain::assistant::grounding
