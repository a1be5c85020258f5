// Preparation receipts: the files in the models folder that record, per capability, the inputs
// under which its preparation succeeded on this computer (model revisions and fingerprints, the
// engine and runtime versions, the system's version and kernel release, the compute units, the
// worker's digest) and what the preparation measured. A capability counts as prepared only while
// its receipt reads and records exactly the inputs computed now, so an update that pins new
// revisions, a new kernel or a new model makes it stale and it is prepared again.
// Synchronous file-system work for the blocking pool; no shared state, no lock. Receipts are
// rewritten in place; a reader that meets a partly written one counts it as absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/speech/engine_work.hpp"
#include "ondevice/models/compiled_cache.hpp"
#include "ondevice/worker_codec/responses.hpp"
#include "ondevice/worker_codec/wire_enums.hpp"

namespace talvorin::ondevice::models::receipts {

using domain::speech::ModelCapability;
using worker_codec::ComputeUnits;
using worker_codec::LanguageModelPrecision;

// No neural engine or GPU family to choose from here: every preparation runs on the CPU.
inline constexpr ComputeUnits kPlatformComputeUnits = ComputeUnits::CpuOnly;
inline constexpr std::uint32_t kPreparationRecipe = 3;
// The speech engine version the worker must report in its handshake.
inline constexpr std::string_view kSpeechEngineVersion = "0.18.3";
// The llama.cpp bundle the worker's language models run on (scripts/pins.d/llama-cpp.pin).
inline constexpr std::string_view kLanguageRuntimeVersion = "node-llama-cpp 3.21.1";

inline constexpr const char* kSpeechReceipt = "prepared.json";
std::string receipt_name(ModelCapability capability);

// The running system's version ("<ID> <VERSION_ID>" of os-release) and kernel release; each ""
// when it cannot be read.
struct SystemVersions {
  std::string os_version;
  std::string kernel_build;
  static SystemVersions current();
};

// What a transcription preparation depends on.
struct PreparationProfile {
  std::uint32_t preparation_recipe = 0;
  std::string parakeet_revision;
  std::string live_revision;
  std::string diarizer_revision;
  std::string ctc_revision;
  std::string voice_activity_revision;
  std::string speech_engine_version;
  std::string os_version;
  std::string kernel_build;
  ComputeUnits compute_units = kPlatformComputeUnits;
  ComputeUnits encoder_compute_units = kPlatformComputeUnits;
  ComputeUnits live_encoder_compute_units = kPlatformComputeUnits;

  static PreparationProfile current();
  friend bool operator==(const PreparationProfile&, const PreparationProfile&) = default;
};

struct RuntimeLoad {
  std::string completed_at;
  std::uint64_t asr_load_ms = 0;
  std::uint64_t diarizer_load_ms = 0;
};

// A speech preparation's result: the worker's load report and the warm-up's duration.
struct PreparedEngine {
  worker_codec::LoadTimings timings;
  std::uint64_t warmup_ms = 0;
};

// The inputs of a transcription preparation. `sidecar_sha256` is recorded, never compared.
// `cache` is where the compiled-model cache would lie (none here); it is not recorded.
struct PreparationInputs {
  PreparationProfile profile;
  std::string sidecar_sha256;
  std::optional<compiled_cache::CacheLocation> cache;

  static Result<PreparationInputs> current(const std::filesystem::path& worker,
                                           std::optional<compiled_cache::CacheLocation> cache);
  bool profile_matches(const std::filesystem::path& models) const;
  compiled_cache::CacheHealth cache_health(const std::filesystem::path& models) const;
  Status write_receipt(const std::filesystem::path& models, const PreparedEngine& prepared) const;
};

struct PreparedReceipt {
  std::optional<RuntimeLoad> last_runtime_load;
  std::optional<compiled_cache::CacheWitness> cache_witness;
  PreparationProfile profile;
  std::string sidecar_sha256;
  std::uint64_t asr_load_ms = 0;
  std::uint64_t diarizer_load_ms = 0;
  std::uint64_t warmup_ms = 0;
  std::string prepared_at;
};

struct EmotionPreparationProfile {
  std::vector<std::string> source_revisions;
  ComputeUnits compute_units = kPlatformComputeUnits;
  std::string os_version;
  std::string kernel_build;
  friend bool operator==(const EmotionPreparationProfile&, const EmotionPreparationProfile&) = default;
};
struct EmotionPreparationInputs {
  EmotionPreparationProfile profile;
  std::string sidecar_sha256;
};
struct EmotionReceipt {
  EmotionPreparationInputs inputs;
  worker_codec::EmotionPreparation preparation;
  std::string prepared_at;
};

struct SummaryPreparationProfile {
  LanguageModelPrecision precision = LanguageModelPrecision::Checkpoint;
  std::optional<std::uint8_t> kv_bits;
  std::string model_revision;
  std::string language_runtime_version;
  std::string os_version;
  std::string kernel_build;
  friend bool operator==(const SummaryPreparationProfile&, const SummaryPreparationProfile&) = default;
};
struct SummaryReceipt {
  SummaryPreparationProfile profile;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t generated_tokens = 0;
  std::uint64_t prefill_ms = 0;
  std::uint64_t decode_ms = 0;
  std::string prepared_at;
};

struct KnowledgePreparationProfile {
  std::string model_fingerprint;
  std::string reranker_fingerprint;
  friend bool operator==(const KnowledgePreparationProfile&, const KnowledgePreparationProfile&) = default;
};
struct KnowledgePreparedReceipt {
  KnowledgePreparationProfile profile;
  std::uint64_t embedding_load_ms = 0;
  std::uint64_t embedding_ms = 0;
  std::uint64_t reranker_load_ms = 0;
  std::uint64_t rerank_ms = 0;
  std::string prepared_at;
};

struct VoicePreparationProfile {
  std::string extractor_fingerprint;
  std::string os_version;
  std::string kernel_build;
  friend bool operator==(const VoicePreparationProfile&, const VoicePreparationProfile&) = default;
};
struct VoicePreparedReceipt {
  VoicePreparationProfile profile;
  std::uint64_t load_ms = 0;
  std::uint64_t embedding_ms = 0;
  std::string prepared_at;
};

// What a successful preparation returned, as far as its receipt keeps or checks it.
struct SummaryWarmup {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t generated_tokens = 0;
  std::uint64_t prefill_ms = 0;
  std::uint64_t decode_ms = 0;
};
struct SearchWarmup {
  std::size_t embeddings = 0;
  std::size_t scores = 0;
  std::uint64_t embedding_load_ms = 0;
  std::uint64_t embedding_ms = 0;
  std::uint64_t reranker_load_ms = 0;
  std::uint64_t rerank_ms = 0;
};
struct VoiceWarmup {
  std::size_t embeddings = 0;
  std::uint64_t load_ms = 0;
  std::uint64_t embedding_ms = 0;
};
using PreparedCapability =
    std::variant<PreparedEngine, worker_codec::EmotionPreparation, SummaryWarmup, SearchWarmup, VoiceWarmup>;

// The current inputs of one capability, in the order of the capabilities.
class CapabilityPreparation {
 public:
  using Inputs = std::variant<PreparationInputs, EmotionPreparationInputs, SummaryPreparationProfile,
                              KnowledgePreparationProfile, VoicePreparationProfile>;

  // `worker` is the worker executable whose digest the speech and mood receipts record.
  static Result<CapabilityPreparation> current(
      ModelCapability capability, const std::filesystem::path& worker,
      std::optional<compiled_cache::CacheLocation> cache = compiled_cache::speech_cache_location());

  ModelCapability capability() const;
  const Inputs& inputs() const { return inputs_; }
  bool is_prepared(const std::filesystem::path& models) const;
  // Checks the preparation's output, then writes the receipt (pretty, mode 0600).
  Status write(const std::filesystem::path& models, const PreparedCapability& prepared) const;

 private:
  explicit CapabilityPreparation(Inputs inputs) : inputs_(std::move(inputs)) {}
  Inputs inputs_;
};

// 64 lowercase hex digits, streamed through one 256 KiB buffer.
Result<std::string> sha256_file(const std::filesystem::path& file);

// Readable "prepared.json" naming the current profile whose witnessed cache is reported damaged or
// gone; false in every other case, errors included.
bool cached_repair_needed(const std::filesystem::path& models,
                          const std::optional<compiled_cache::CacheLocation>& cache);
// Records a measured engine load when the receipt still names the current profile.
Status record_runtime_load(const std::filesystem::path& receipt_folder, const worker_codec::LoadTimings& load);

// The strict readers (a missing, unreadable or malformed receipt is none) and the pretty writers.
std::optional<PreparedReceipt> read_prepared_receipt(const std::filesystem::path& file);
std::optional<EmotionReceipt> read_emotion_receipt(const std::filesystem::path& file);
std::optional<SummaryReceipt> read_summary_receipt(const std::filesystem::path& file);
std::optional<KnowledgePreparedReceipt> read_knowledge_receipt(const std::filesystem::path& file);
std::optional<VoicePreparedReceipt> read_voice_receipt(const std::filesystem::path& file);
std::string encode(const PreparedReceipt& receipt);

}  // namespace talvorin::ondevice::models::receipts
