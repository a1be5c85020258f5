// models/: the on-device models as files: the built-in table (this header), their folders and
// what is on disk, the folder records requests carry (`model_paths.hpp`), the preparation
// receipts and the compiled-cache witness, and the download seam. No worker, no scheduling.
//
// The built-in table of the nine on-device models, their folders under the models folder and
// the checks that tell which are installed and how many of their bytes are on disk.
// The table is constant data; the folder functions are synchronous file-system work for the
// blocking pool and never fail: anything unreadable counts as absent, zero or unknown.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/engine_work.hpp"
#include "domain/model_status.hpp"

namespace talvorin::speech::models {

using domain::speech::ModelCapability;

struct ModelManifest {
  std::string_view id;
  std::string_view name;
  ModelCapability capability;
  std::string_view repo_id;
  std::string_view revision;
  // The upstream revision the emotion model's tokenizer comes from; empty for the others.
  std::string_view second_revision;
  std::string_view license;
  std::uint64_t total_bytes;
  std::uint64_t file_count;

  // Source revisions joined with "_": the name of the ready folder.
  std::string installation_revision() const;
  domain::speech::ModelInfo to_info() const;
};

inline constexpr std::uint64_t kPackTotalBytes = 5'586'278'612;

// In table order: the order every walk over all models uses.
std::span<const ModelManifest> manifest();
const ModelManifest& manifest_entry(std::string_view id);

// Ids of the entries the paths of the worker requests name.
inline constexpr std::string_view kTranscriptionId = "parakeet-ultra-coreml";
inline constexpr std::string_view kLiveTranscriptionId = "parakeet-unified-en-0.6b-coreml";
inline constexpr std::string_view kVocabularyId = "parakeet-ctc-110m-coreml";
inline constexpr std::string_view kDiarizerId = "nemotron-3-diarization-coreml";
inline constexpr std::string_view kEmotionId = "emotion-classifier";
inline constexpr std::string_view kSummaryId = "summary-model";
inline constexpr std::string_view kEmbeddingId = "search-and-learning-encoder";
inline constexpr std::string_view kVoiceId = "voice-recognition-encoder";
inline constexpr std::string_view kRerankerId = "search-and-learning-reranker";

std::filesystem::path model_ready_dir(const std::filesystem::path& models, const ModelManifest& entry);
std::filesystem::path model_partial_dir(const std::filesystem::path& models, const ModelManifest& entry);

// The ready folder holds a `verified.json` naming this entry, revision, size and file count.
bool is_model_installed(const std::filesystem::path& models, const ModelManifest& entry);
bool is_pack_installed(const std::filesystem::path& models);

// Installed: the entry's total; else the staged bytes, capped at the total.
std::uint64_t model_bytes_on_disk(const std::filesystem::path& models, const ModelManifest& entry);
std::uint64_t bytes_on_disk(const std::filesystem::path& models);
std::optional<std::uint64_t> available_disk_bytes(const std::filesystem::path& path);

// Removes staging leftovers and folders of models no longer in the table; never fails.
void prune_superseded(const std::filesystem::path& models);

// The text fingerprint that keys the vectors stored from a model: 64 lowercase hex digits.
std::string model_fingerprint(const ModelManifest& entry);
std::string voice_fingerprint();
std::string embedding_fingerprint();
std::string reranker_fingerprint();

}  // namespace talvorin::speech::models
