// The mood analysis store: one stored analysis per session (the emotional tone of one
// speaker, line by line), and the run protocol around the model work. Begin marks the session
// busy with a new mood generation; persist stores a result only while that generation and the
// transcript and speaker revisions the run began with still hold; finish releases the flag of
// a run that still holds it. Begin, persist and finish take the vault's write lock and
// connection lock; the read takes only the connection lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/mood/mood.hpp"
#include "domain/mood/mood_inputs.hpp"
#include "domain/session/transcript_line.hpp"
#include "vault/database.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::mood {

// The emotion model's row of the model table: its id and the one revision its weights and its
// tokenizer files are downloaded from.
inline constexpr std::string_view kModelId = "roberta-go-emotions";
inline constexpr std::string_view kModelRevision = "d75048347613a25d77de8cf6412eaae9fa7b26be";
inline constexpr std::string_view kTokenizerRevision = kModelRevision;
inline constexpr std::string_view kComputeUnits = "cpuAndGPU";
inline constexpr std::int64_t kPolicyVersion = 1;
inline constexpr std::size_t kScoreBytes = domain::mood::kLabelCount * 4;

struct MoodRunIdentity {
  std::string session_id;
  std::string speaker_id;
  std::int64_t generation = 0;
  std::int64_t transcript_revision = 0;
  std::int64_t speaker_revision = 0;
  friend bool operator==(const MoodRunIdentity&, const MoodRunIdentity&) = default;
};

struct MoodRun {
  MoodRunIdentity identity;
  std::vector<domain::session::TranscriptLineRecord> lines;  // the chosen speaker's lines with words
};

// 28 little-endian single-precision floats in label order.
std::vector<std::uint8_t> encode_scores(const domain::mood::Probabilities& probabilities);
Result<domain::mood::Probabilities> decode_scores(std::span<const std::uint8_t> blob);

// The later of the last transcript line's end and the stored duration.
Result<double> analysis_duration(Connection& connection, std::string_view session_id, std::uint32_t duration_seconds);
Result<std::vector<domain::mood::MoodMoment>> load_moments(Connection& connection, std::string_view analysis_id);

Result<MoodRun> begin_mood_analysis(Vault& vault, const domain::mood::StartMoodAnalysisInput& input);
// False when the run is no longer current; nothing is stored then. `compute_units` names where the
// classifier ran, as the engine was asked.
Result<bool> persist_mood_analysis(Vault& vault, const MoodRunIdentity& run,
                                   const std::vector<domain::mood::MoodMoment>& moments, std::stop_token cancel,
                                   std::string_view compute_units = kComputeUnits);
Result<bool> finish_mood_run(Vault& vault, const MoodRunIdentity& run);
Result<std::optional<domain::mood::MoodAnalysisView>> get_mood_analysis(Vault& vault, std::string_view session_id);

// The mood analyses and their moments; created by opening::initialize in its order.
Status initialize(Connection& connection);

}  // namespace talvorin::vault::mood
