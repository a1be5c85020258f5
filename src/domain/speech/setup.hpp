// The per-capability rows of the on-device setup status. Capabilities are named by their
// JSON words ("Transcription", "MoodAnalysis", ...) and the model state by its tag word, so
// this stays independent of the speech records that carry them. Pure.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvorin::domain::speech::setup {

enum class SetupCapabilityState { Waiting, Active, Preparing, Ready, Error };

std::string_view as_str(SetupCapabilityState state);
// The fixed label of a capability word; empty for an unknown word.
std::string_view capability_label(std::string_view capability);

struct SetupCapabilityStatus {
  std::string id;
  std::string label;
  SetupCapabilityState state = SetupCapabilityState::Waiting;
  std::optional<double> progress;

  nlohmann::ordered_json to_json() const;
};

struct SetupCapabilityInput {
  std::string_view capability;
  bool ready = false;
};

// One row per capability, in the given order. `preparing_now` names the capability being
// prepared; `model_state` is the model state's tag word ("preparing", "failed", ...).
std::vector<SetupCapabilityStatus> setup_capability_rows(std::span<const SetupCapabilityInput> capabilities,
                                                         std::optional<std::string_view> preparing_now,
                                                         std::string_view model_state);

}  // namespace talvorin::domain::speech::setup
