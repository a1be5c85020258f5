// Preparation receipts: the files in the models folder that record that a capability was
// prepared on this computer, under which preparation profile, and (for the speech models) the
// witness of the compiled-model cache. Synchronous file-system work for the blocking pool.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/speech/engine_work.hpp"
#include "ondevice/worker_codec/wire_enums.hpp"

namespace talvorin::ondevice::models::receipts {

using domain::speech::ModelCapability;

// No neural engine or GPU family to choose from here: every preparation runs on the CPU.
inline constexpr worker_codec::ComputeUnits kPlatformComputeUnits = worker_codec::ComputeUnits::CpuOnly;

// What a receipt must match to count for this computer.
nlohmann::ordered_json current_profile();

inline constexpr const char* kSpeechReceipt = "prepared.json";
std::string receipt_name(ModelCapability capability);

// The receipt under construction for one capability.
class CapabilityPreparation {
 public:
  static Result<CapabilityPreparation> current(ModelCapability capability);

  ModelCapability capability() const { return capability_; }
  // The receipt exists, is readable and names the current profile; for the speech models the
  // compiled-model cache it witnesses has not been lost.
  bool is_prepared(const std::filesystem::path& models) const;
  // Pretty-printed, mode 0600; `details` is the worker's report of the preparation.
  Status write(const std::filesystem::path& models, const nlohmann::ordered_json& details) const;

 private:
  explicit CapabilityPreparation(ModelCapability capability) : capability_(capability) {}
  ModelCapability capability_;
};

// The speech receipt's own questions.
bool profile_matches(const std::filesystem::path& models);
// Readable receipt, current profile, and the witnessed cache reported lost.
bool cached_repair_needed(const std::filesystem::path& models);
// Records a measured engine load when the receipt still names the current profile.
Status record_runtime_load(const std::filesystem::path& receipt_folder, const nlohmann::ordered_json& load);

}  // namespace talvorin::ondevice::models::receipts
