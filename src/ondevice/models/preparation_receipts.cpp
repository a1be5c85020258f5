#include "ondevice/models/preparation_receipts.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <optional>

#include "ondevice/models/compiled_cache.hpp"
#include "vault/open.hpp"
#include "vault/time_text.hpp"

namespace talvorin::ondevice::models::receipts {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWriteFailure = "A speech model file could not be written.";

std::optional<nlohmann::json> read_json(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  auto value = nlohmann::json::parse(in, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

bool names_current_profile(const nlohmann::json& receipt) {
  const auto it = receipt.find("profile");
  return it != receipt.end() && *it == nlohmann::json(current_profile());
}

std::string now_text() { return vault::now_rfc3339(); }

Status write_private(const fs::path& file, const nlohmann::ordered_json& value) {
  const fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(WorkspaceError::vault(kWriteFailure));
    out << value.dump(2);
    if (!out.flush()) return std::unexpected(WorkspaceError::vault(kWriteFailure));
  }
  TRY_VOID(vault::restrict_file_permissions(temporary));
  std::error_code ec;
  fs::rename(temporary, file, ec);
  if (ec) return std::unexpected(WorkspaceError::vault(kWriteFailure));
  return {};
}

bool cache_lost(const nlohmann::json& receipt) {
  const auto root = compiled_cache::cache_root();
  const auto release = compiled_cache::kernel_release();
  if (!root || !release) return false;
  std::optional<compiled_cache::CacheWitness> witness;
  if (const auto it = receipt.find("cacheWitness"); it != receipt.end()) {
    witness = compiled_cache::CacheWitness::from_json(*it);
  }
  return compiled_cache::health(*root, *release, witness) == compiled_cache::CacheHealth::NeedsRepair;
}

}  // namespace

nlohmann::ordered_json current_profile() {
  struct utsname names {};
  const std::string machine = ::uname(&names) == 0 ? names.machine : "unknown";
  nlohmann::ordered_json profile;
  profile["computeUnits"] = worker_codec::wire_name(kPlatformComputeUnits, worker_codec::kComputeUnits);
  profile["machine"] = machine;
  return profile;
}

std::string receipt_name(ModelCapability capability) {
  switch (capability) {
    case ModelCapability::Transcription:
      return kSpeechReceipt;
    case ModelCapability::MoodAnalysis:
      return "prepared-emotion.json";
    case ModelCapability::Summary:
      return "prepared-summary.json";
    case ModelCapability::SearchAndLearning:
      return "prepared-knowledge.json";
    case ModelCapability::VoiceRecognition:
      return "prepared-voice.json";
  }
  return kSpeechReceipt;
}

Result<CapabilityPreparation> CapabilityPreparation::current(ModelCapability capability) {
  return CapabilityPreparation(capability);
}

bool CapabilityPreparation::is_prepared(const fs::path& models) const {
  const auto receipt = read_json(models / receipt_name(capability_));
  if (!receipt || !names_current_profile(*receipt)) return false;
  return capability_ != ModelCapability::Transcription || !cache_lost(*receipt);
}

Status CapabilityPreparation::write(const fs::path& models, const nlohmann::ordered_json& details) const {
  nlohmann::ordered_json receipt;
  receipt["capability"] = domain::speech::as_manifest_word(capability_);
  receipt["profile"] = current_profile();
  receipt["preparedAt"] = now_text();
  receipt["details"] = details;
  if (capability_ == ModelCapability::Transcription) {
    const auto root = compiled_cache::cache_root();
    const auto release = compiled_cache::kernel_release();
    if (root && release) {
      if (auto witness = compiled_cache::capture(*root, *release)) receipt["cacheWitness"] = witness->to_json();
    }
  }
  return write_private(models / receipt_name(capability_), receipt);
}

bool profile_matches(const fs::path& models) {
  const auto receipt = read_json(models / kSpeechReceipt);
  return receipt && names_current_profile(*receipt);
}

bool cached_repair_needed(const fs::path& models) {
  const auto receipt = read_json(models / kSpeechReceipt);
  return receipt && names_current_profile(*receipt) && cache_lost(*receipt);
}

Status record_runtime_load(const fs::path& receipt_folder, const nlohmann::ordered_json& load) {
  const fs::path file = receipt_folder / kSpeechReceipt;
  const auto receipt = read_json(file);
  if (!receipt || !names_current_profile(*receipt)) return {};
  nlohmann::ordered_json updated = nlohmann::ordered_json::parse(receipt->dump());
  nlohmann::ordered_json entry = load;
  entry["recordedAt"] = now_text();
  updated["runtimeLoad"] = entry;
  return write_private(file, updated);
}

}  // namespace talvorin::ondevice::models::receipts
