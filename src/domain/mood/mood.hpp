// Mood analysis of one speaker: the 28 emotion labels of the model,
// one scored moment per transcript line, and the view the page shows. Pure values.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain::mood {

inline constexpr std::size_t kLabelCount = 28;
inline constexpr std::array<std::string_view, kLabelCount> kEmotionLabels{
    "admiration", "amusement",   "anger",          "annoyance",   "approval", "caring",        "confusion",
    "curiosity",  "desire",      "disappointment", "disapproval", "disgust",  "embarrassment", "excitement",
    "fear",       "gratitude",   "grief",          "joy",         "love",     "nervousness",   "optimism",
    "pride",      "realization", "relief",         "remorse",     "sadness",  "surprise",      "neutral"};

using Probabilities = std::array<float, kLabelCount>;

struct MoodMoment {
  std::string line_id;
  double start_seconds = 0;
  double end_seconds = 0;
  Probabilities probabilities{};
  friend bool operator==(const MoodMoment&, const MoodMoment&) = default;
};

// One label's mean probability over the analysed moments.
struct MoodGroup {
  std::string label;
  double mean = 0;
  friend bool operator==(const MoodGroup&, const MoodGroup&) = default;
};

// The strongest label of one moment, for the timeline.
struct MoodTimelinePoint {
  std::string line_id;
  double start_seconds = 0;
  double end_seconds = 0;
  std::string label;
  float probability = 0;
  friend bool operator==(const MoodTimelinePoint&, const MoodTimelinePoint&) = default;
};

struct MoodAnalysisView {
  std::string speaker_id;
  std::string analyzed_at;
  bool stale = false;
  std::uint32_t policy_version = 0;  // set by the store after aggregation
  std::uint64_t moment_count = 0;
  std::vector<MoodGroup> groups;  // every label, strongest mean first
  std::vector<MoodTimelinePoint> timeline;
  std::vector<std::string> legend;  // the labels in model order
  std::vector<MoodMoment> moments;

  nlohmann::ordered_json to_json() const;
};

Result<MoodAnalysisView> aggregate(std::string_view speaker_id, std::string_view analyzed_at, bool stale,
                                   double duration_seconds, std::vector<MoodMoment> moments);

// For each label, the mean over a line's windows of the logistic function of its score.
Result<Probabilities> mean_window_probabilities(const std::vector<std::array<float, kLabelCount>>& score_rows);

}  // namespace talvorin::domain::mood
