// Dictation into a note editor: the status and text events sent to the page, the engine's
// text deltas and their checks, and the accepted-text state of one dictation run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/word_table.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain::dictation {

enum class DictationPhase { Waiting, Starting, Listening, Stopping, Stopped };
inline constexpr auto kDictationPhaseWords = make_word_table<DictationPhase>(
    std::pair{DictationPhase::Waiting, "waiting"}, std::pair{DictationPhase::Starting, "starting"},
    std::pair{DictationPhase::Listening, "listening"}, std::pair{DictationPhase::Stopping, "stopping"},
    std::pair{DictationPhase::Stopped, "stopped"});
constexpr std::string_view as_str(DictationPhase phase) { return kDictationPhaseWords.word(phase); }

enum class DictationTextKind { Partial, Final };
inline constexpr auto kDictationTextKindWords = make_word_table<DictationTextKind>(
    std::pair{DictationTextKind::Partial, "partial"}, std::pair{DictationTextKind::Final, "final"});
constexpr std::string_view as_str(DictationTextKind kind) { return kDictationTextKindWords.word(kind); }

enum class DictationError {
  EditorChanged,
  Stopped,
  OutOfOrder,
  InvalidAudio,
  UnsupportedText,
  TooMuchText,
  TooManyUpdates,
};

constexpr std::string_view message(DictationError error) {
  switch (error) {
    case DictationError::EditorChanged:
      return "Choose the editor again before dictating.";
    case DictationError::Stopped:
      return "Dictation has stopped. Start it again to continue.";
    case DictationError::OutOfOrder:
      return "Dictation text was out of order. Start it again.";
    case DictationError::InvalidAudio:
      return "The microphone returned invalid audio. Start dictation again.";
    case DictationError::UnsupportedText:
      return "Dictation returned unsupported text. Start it again.";
    case DictationError::TooMuchText:
      return "Dictation returned too much text at once. Start it again.";
    case DictationError::TooManyUpdates:
      return "Dictation returned too many updates. Start it again.";
  }
  return "Dictation has stopped. Start it again to continue.";
}

inline WorkspaceError to_workspace_error(DictationError error) {
  return WorkspaceError::validation(std::string(message(error)));
}

inline constexpr std::size_t kMaxDeltasPerBatch = 2;
inline constexpr std::size_t kMaxBatchTextBytes = 32768;
inline constexpr std::size_t kMaxDeltaTextChars = 4096;

struct DictationStatus {
  std::string editor_id;
  std::string generation;
  DictationPhase phase = DictationPhase::Waiting;
  double level = 0;
  bool recognizer_ready = false;
  std::optional<std::string> device_name;
  bool input_silent = false;
  std::optional<std::string> error;

  friend bool operator==(const DictationStatus&, const DictationStatus&) = default;
  nlohmann::ordered_json to_json() const;
};

struct DictationTextEvent {
  std::string editor_id;
  std::string generation;
  std::uint32_t sequence = 0;
  std::uint32_t segment = 0;
  DictationTextKind kind = DictationTextKind::Partial;
  std::string text;

  friend bool operator==(const DictationTextEvent&, const DictationTextEvent&) = default;
  nlohmann::ordered_json to_json() const;
};

struct DictationDelta {
  std::uint32_t segment = 0;
  DictationTextKind kind = DictationTextKind::Partial;
  std::string text;

  friend bool operator==(const DictationDelta&, const DictationDelta&) = default;
  // Exactly `segment`, `kind` and `text`.
  static Result<DictationDelta> from_json(const nlohmann::json& value);
  // At most 4,096 characters, no control characters but tab and line feed.
  std::expected<void, DictationError> check() const;
};

// At most two deltas, at most 32,768 bytes of text, each delta passing its own check;
// the first failure in list order wins.
std::expected<void, DictationError> validate_dictation_batch(const std::vector<DictationDelta>& deltas);

// The accepted-text state of one dictation, for one editor and one generation.
class DictationRun {
 public:
  // Both ids must be UUIDs; else the editor-changed error.
  static std::expected<DictationRun, DictationError> create(std::string_view editor_id, std::string_view generation);

  std::expected<std::vector<DictationTextEvent>, DictationError> accept_batch(
      std::string_view generation, const std::vector<DictationDelta>& deltas);
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }
  const std::string& editor_id() const { return editor_id_; }
  const std::string& generation() const { return generation_; }

 private:
  std::string editor_id_;
  std::string generation_;
  std::uint32_t next_sequence_ = 0;
  bool stopped_ = false;
};

}  // namespace talvorin::domain::dictation
