// The live transcript of a recording: lines built from the engine's confirmed and
// provisional words, the feed that readers poll by revision, and its wire forms.
// LiveTranscriptFeed and LiveTranscriptAssembler are plain values: their owner guards each
// with its own lock (feed first, then assembler).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/transcript/word_attribution.hpp"

namespace talvorin::domain::recording {

struct LiveTranscriptLine {
  std::string id;
  double start_seconds = 0;
  std::string text;
  bool confirmed = false;

  friend bool operator==(const LiveTranscriptLine&, const LiveTranscriptLine&) = default;
  nlohmann::ordered_json to_json() const;
  static Result<LiveTranscriptLine> from_json(const nlohmann::json& value);
};

struct LiveTranscript {
  std::string session_id;
  bool finalized = false;
  std::vector<LiveTranscriptLine> lines;
  std::optional<transcript::attribution::AttributedTranscript> diarized;

  friend bool operator==(const LiveTranscript&, const LiveTranscript&) = default;
  // Drops every line that is not confirmed, keeping the others in order.
  void discard_provisional();
  nlohmann::ordered_json to_json() const;
  // Reads the stored live draft.
  static Result<LiveTranscript> from_json(const nlohmann::json& value);
};

// Turns the engine's word updates into live lines. Confirmed words only ever accumulate;
// provisional words are replaced by every update.
class LiveTranscriptAssembler {
 public:
  // Updates the transcript's lines and returns the index of the first line that changed
  // (the number of lines when none did).
  std::size_t apply(LiveTranscript& transcript, const std::vector<transcript::attribution::RawWord>& confirmed,
                    const std::vector<transcript::attribution::RawWord>& provisional);

 private:
  std::vector<LiveTranscriptLine> confirmed_lines_;
  double confirmed_end_ = 0;
};

struct LiveTranscriptDelta {
  std::string session_id;
  std::uint32_t base_revision = 0;
  std::uint32_t revision = 0;
  std::uint64_t from_line = 0;
  std::vector<LiveTranscriptLine> lines;
  friend bool operator==(const LiveTranscriptDelta&, const LiveTranscriptDelta&) = default;
};

struct LiveTranscriptSnapshot {
  std::uint32_t revision = 0;
  LiveTranscript transcript;
  friend bool operator==(const LiveTranscriptSnapshot&, const LiveTranscriptSnapshot&) = default;
};

// Tagged by `kind`: "delta" or "snapshot".
using LiveTranscriptUpdate = std::variant<LiveTranscriptDelta, LiveTranscriptSnapshot>;
nlohmann::ordered_json to_json(const LiveTranscriptUpdate& update);

inline constexpr std::size_t kLiveHistoryLimit = 64;

struct LiveTranscriptFeed {
  LiveTranscript transcript;
  std::uint32_t revision = 0;
  std::deque<std::pair<std::uint32_t, std::size_t>> history;  // (revision, first changed line)

  static LiveTranscriptFeed create(std::string session_id);

  // Raises the revision for an applied update and remembers where it changed the lines.
  void record_update(std::size_t first_changed_line);
  // Final form: the attributed transcript (none after a failure), provisional lines dropped.
  void finalize(std::optional<transcript::attribution::AttributedTranscript> diarized);
  // What a reader that already has `after_revision` needs.
  LiveTranscriptUpdate read(std::optional<std::uint32_t> after_revision) const;
};

}  // namespace talvorin::domain::recording
