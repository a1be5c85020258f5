// The recording state the page sees, published whole with every change.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/speech/engine_work.hpp"
#include "domain/word_table.hpp"

namespace talvorin::domain::recording {

// These words are what to_json writes for the phase. They are capitalised, unlike the live
// preparation words, so changing the case of either set changes the wire form.
enum class RecordingPhase { Idle, Recording, Paused, Finishing };
inline constexpr auto kRecordingPhaseWords = make_word_table<RecordingPhase>(
    std::pair{RecordingPhase::Idle, "Idle"}, std::pair{RecordingPhase::Recording, "Recording"},
    std::pair{RecordingPhase::Paused, "Paused"}, std::pair{RecordingPhase::Finishing, "Finishing"});
constexpr std::string_view as_str(RecordingPhase phase) { return kRecordingPhaseWords.word(phase); }

enum class LivePreparation { Unavailable, NeedsPreparation, Preparing, Ready };
inline constexpr auto kLivePreparationWords = make_word_table<LivePreparation>(
    std::pair{LivePreparation::Unavailable, "unavailable"},
    std::pair{LivePreparation::NeedsPreparation, "needsPreparation"},
    std::pair{LivePreparation::Preparing, "preparing"}, std::pair{LivePreparation::Ready, "ready"});
constexpr std::string_view as_str(LivePreparation preparation) { return kLivePreparationWords.word(preparation); }

// A default-constructed snapshot describes the idle state: no session, zero duration and live
// preparation unavailable.
struct RecordingSnapshot {
  std::optional<std::string> session_id;
  RecordingPhase phase = RecordingPhase::Idle;
  double duration_seconds = 0;
  std::optional<std::string> saved_at;
  std::string device_name;
  float level = 0;
  bool voice_isolation = false;
  bool no_sound = false;
  bool device_lost = false;
  bool nearing_limit = false;
  bool live_ready = false;
  bool live_stopped = false;
  // Empty means no stage to report, and to_json writes it as null, as it does for an empty
  // blocker.
  std::optional<speech::TranscriptionStage> live_stage;
  std::optional<speech::EngineBlocker> live_blocker;
  LivePreparation live_preparation = LivePreparation::Unavailable;
  bool capture_stopped = false;
  std::optional<std::string> error;

  // Compares member by member, so a change in level or duration alone makes two snapshots unequal.
  // A new field joins this comparison by itself but has to be added to to_json by hand, and its
  // type needs its own equality.
  friend bool operator==(const RecordingSnapshot&, const RecordingSnapshot&) = default;
  nlohmann::ordered_json to_json() const;
};

}  // namespace talvorin::domain::recording
