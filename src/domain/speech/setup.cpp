/*
 * Derives one setup row per capability from its ready flag, the capability being prepared and the
 * state word of the model set. The functions keep no state, and the tables they read are constant.
 */
#include "domain/speech/setup.hpp"

#include <array>

namespace talvorin::domain::speech::setup {

namespace {

// Indexed by the enumerator's value, so the order must match SetupCapabilityState: Error is 4 and
// picks "error". A new state needs a word at the same position.
constexpr std::array<std::string_view, 5> kStates{"waiting", "active", "preparing", "ready", "error"};

constexpr std::array kLabels{
    std::pair{std::string_view("Transcription"), std::string_view("Transcription and speakers")},
    std::pair{std::string_view("MoodAnalysis"), std::string_view("Mood and emotions")},
    std::pair{std::string_view("Summary"), std::string_view("Note drafting")},
    std::pair{std::string_view("SearchAndLearning"), std::string_view("Search and learning")},
    std::pair{std::string_view("VoiceRecognition"), std::string_view("Voice recognition")},
};

SetupCapabilityState preparing_state(std::string_view model_state) {
  if (model_state == "unsupported" || model_state == "failed") return SetupCapabilityState::Error;
  if (model_state == "preparing") return SetupCapabilityState::Preparing;
  // Any other word, such as "downloading" or "checking", counts as active.
  return SetupCapabilityState::Active;
}

}  // namespace

std::string_view as_str(SetupCapabilityState state) { return kStates[static_cast<std::size_t>(state)]; }

std::string_view capability_label(std::string_view capability) {
  for (const auto& [word, label] : kLabels) {
    if (word == capability) return label;
  }
  // Known labels are views of string literals and stay valid for the whole run.
  return {};
}

nlohmann::ordered_json SetupCapabilityStatus::to_json() const {
  nlohmann::ordered_json out;
  out["id"] = id;
  out["label"] = label;
  out["state"] = as_str(state);
  out["progress"] = progress ? nlohmann::ordered_json(*progress) : nlohmann::ordered_json(nullptr);
  return out;
}

std::vector<SetupCapabilityStatus> setup_capability_rows(std::span<const SetupCapabilityInput> capabilities,
                                                         std::optional<std::string_view> preparing_now,
                                                         std::string_view model_state) {
  std::vector<SetupCapabilityStatus> rows;
  rows.reserve(capabilities.size());
  for (const SetupCapabilityInput& input : capabilities) {
    // The input only views its capability word, so the row copies it. An unknown word still gets a
    // row, with an empty label.
    SetupCapabilityStatus row{std::string(input.capability), std::string(capability_label(input.capability)),
                              SetupCapabilityState::Waiting, std::nullopt};
    // Ready is tested first, so a finished capability stays ready even when the model state is
    // "failed". With Transcription ready, Summary in `preparing_now` and the state "downloading",
    // the rows are ready with progress 1 and active with no progress.
    if (input.ready) {
      row.state = SetupCapabilityState::Ready;
      row.progress = 1;
    } else if (preparing_now && *preparing_now == input.capability) {
      row.state = preparing_state(model_state);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace talvorin::domain::speech::setup
