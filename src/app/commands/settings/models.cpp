/*
 * Reports the on-device models to the page in two forms. `model_status` starts provisioning if
 * needed and returns the coordinator's status as it stands; `setup_status` combines the vault's
 * voice state, the provisioning status and the model manifest into one row per capability plus
 * overall totals. Both need the registered coordinator and a share of the workspace access.
 */
#include "app/commands/settings/models.hpp"

#include <array>

#include "app/commands/workspace_command.hpp"
#include "domain/speech/setup.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "ondevice/models/model_manifest.hpp"
#include "ondevice/provisioning/provisioning.hpp"
#include "vault/voice/store.hpp"

namespace talvorin::app::commands::settings {
namespace {

using domain::speech::ModelCapability;

// The rows in the order the setup screen lists them, not the enumeration's.
constexpr std::array kSetupRows{ModelCapability::Transcription, ModelCapability::MoodAnalysis, ModelCapability::Summary,
                                ModelCapability::VoiceRecognition, ModelCapability::SearchAndLearning};

Result<Json> model_status(const CommandContext& context) {
  auto coordinator = TRY(managed<ondevice::engine::ModelCoordinator>(context));
  auto access = TRY(enter_workspace(context));
  // Runs before the status is read, so the reply describes the state after this call.
  ondevice::provisioning::ensure_provisioned(coordinator);
  return coordinator->state().status().to_json();
}

Result<Json> setup_status(const CommandContext& context) {
  auto coordinator = TRY(managed<ondevice::engine::ModelCoordinator>(context));
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  // The share of the workspace access goes with the voice read and ends with it.
  const auto voice = TRY(core::tasks::workspace_blocking(std::move(access), [vault] {
    return vault::voice::voice_setup_state(*vault, ondevice::models::voice_fingerprint());
  }));
  // Read after the voice work, when `access` has been moved away; nothing from here on may use the
  // vault under that share.
  const auto setup = TRY(ondevice::provisioning::setup_status(*coordinator));

  std::vector<domain::speech::setup::SetupCapabilityInput> inputs;
  for (ModelCapability capability : kSetupRows) {
    inputs.push_back({domain::speech::as_str(capability), setup.status.capabilities.has(capability)});
  }
  std::optional<std::string_view> preparing;
  if (setup.capability) preparing = domain::speech::as_str(*setup.capability);
  const auto state = domain::speech::to_json(setup.status.state);
  const auto rows =
      domain::speech::setup::setup_capability_rows(inputs, preparing, state.at("kind").get_ref<const std::string&>());

  Json out;
  out["state"] = state;
  out["capabilities"] = Json::array();
  // Rows are matched to capabilities by position: `rows[i]` must describe `kSetupRows[i]`, so the
  // row builder has to keep the order and number of `inputs`.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Each row carries the size of the models shown under it, so no row claims the whole set's.
    std::uint64_t bytes = 0;
    // A capability may have several manifest entries, and their sizes add up: entries of 300 and
    // 200 bytes give a row total of 500. One without entries shows 0.
    for (const auto& entry : ondevice::models::manifest()) {
      if (entry.capability() == kSetupRows[i]) bytes += entry.total_bytes;
    }
    auto row = rows[i].to_json();
    row["totalBytes"] = bytes;
    out["capabilities"].push_back(std::move(row));
  }
  out["bytesDone"] = setup.bytes_on_disk;
  out["bytesTotal"] = setup.status.total_bytes;
  // An unknown amount of free space is sent as null, which the page can tell apart from a full
  // disk's 0.
  out["diskFreeBytes"] = setup.available_bytes ? Json(*setup.available_bytes) : Json(nullptr);
  out["voice"] = domain::voice::as_str(voice);
  return out;
}

}  // namespace

Status register_model_commands(CommandTable& table) {
  TRY_VOID(table.add("model_status", model_status));
  TRY_VOID(table.add("setup_status", setup_status));
  return {};
}

}  // namespace talvorin::app::commands::settings
