// models/: the on-device models as files: the model table (this header), their folders and
// what is on disk, the folder records requests carry (`model_paths.hpp`), the preparation
// receipts and the compiled-cache witness, and the download seam. No worker, no scheduling.
//
// The table of the on-device models: for each, the hub repository revisions it comes from and
// every file with its size and SHA-256. The rows live in `model_manifest.json`, embedded at
// build time and parsed strictly once per process; a test build may name another file in
// TALVORIN_MODEL_MANIFEST. A row marked pending lacks values only the hub can give: it is
// listed but never downloaded. The folder functions are synchronous file-system work for the
// blocking pool and never fail: anything unreadable counts as absent, zero or unknown.
// Thread safety: the table is immutable once built; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/speech/engine_work.hpp"
#include "domain/speech/model_status.hpp"

namespace talvorin::ondevice::models {

using domain::speech::ModelCapability;

struct ModelFile {
  std::string path;    // relative, inside the repository and inside the model folder
  std::string sha256;  // 64 lowercase hex digits; empty in a pending row
  std::uint64_t size = 0;
};

struct ModelSource {
  std::string repository;
  std::string revision;  // 40 lowercase hex digits; empty in a pending row
  std::vector<ModelFile> files;
};

struct ModelManifest {
  std::string id;  // the model's folder name
  std::string name;
  std::vector<ModelCapability> capabilities;  // the first is the one it is shown under
  std::string repo_id;
  std::string revision;
  std::string license;
  std::vector<ModelSource> sources;
  std::string pending;  // what is still to be pinned; empty when the row is complete
  std::uint64_t total_bytes = 0;
  std::uint64_t file_count = 0;

  ModelCapability capability() const { return capabilities.front(); }
  bool serves(ModelCapability capability) const;
  bool pinned() const { return pending.empty(); }
  // Every (source, file) pair, sources in order and each source's files in order.
  std::vector<std::pair<const ModelSource*, const ModelFile*>> files() const;
  // Source revisions joined with "_": the name of the ready folder.
  std::string installation_revision() const;
  domain::speech::ModelInfo to_info() const;
};

// The sentence a pending row is refused with.
std::string unpinned_refusal(const ModelManifest& entry);

// Strict reading of the table's JSON form; the error names the first fault.
Result<std::vector<ModelManifest>> parse_manifest(std::string_view json_text);
std::string_view builtin_manifest_text();

// In table order: the order every walk over all models uses.
std::span<const ModelManifest> manifest();
const ModelManifest& manifest_entry(std::string_view id);
std::uint64_t pack_total_bytes();

// Ids of the entries the paths of the worker requests name. The recogniser serves live
// transcription too, and the speaker model carries the diarizer.
inline constexpr std::string_view kTranscriptionId = "parakeet-tdt-0.6b-v3";
inline constexpr std::string_view kLiveTranscriptionId = kTranscriptionId;
inline constexpr std::string_view kVoiceActivityId = "silero-vad-v6.2.0";
inline constexpr std::string_view kVocabularyId = "parakeet-tdt-ctc-110m";
inline constexpr std::string_view kVoiceId = "campplus-speaker";
inline constexpr std::string_view kDiarizerId = kVoiceId;
inline constexpr std::string_view kEmotionId = "roberta-go-emotions";
inline constexpr std::string_view kSummaryId = "qwen3.5-4b-q4_k_m";
inline constexpr std::string_view kEmbeddingId = "embeddinggemma-300m-q8_0";
inline constexpr std::string_view kRerankerId = "qwen3-reranker-0.6b-q8_0";

std::filesystem::path model_ready_dir(const std::filesystem::path& models, const ModelManifest& entry);
std::filesystem::path model_partial_dir(const std::filesystem::path& models, const ModelManifest& entry);

// `verified.json` of the ready folder names this entry, revision, size and file count, and
// every file is there as a plain file of its size.
bool is_model_installed(const std::filesystem::path& models, const ModelManifest& entry);
bool is_pack_installed(const std::filesystem::path& models);

// Installed: the entry's total; else the staged bytes of its files, each capped at its size.
std::uint64_t model_bytes_on_disk(const std::filesystem::path& models, const ModelManifest& entry);
std::uint64_t bytes_on_disk(const std::filesystem::path& models);
std::optional<std::uint64_t> available_disk_bytes(const std::filesystem::path& path);

// Removes staging leftovers and folders of models no longer in the table; never fails.
void prune_superseded(const std::filesystem::path& models);

// The text fingerprint that keys the vectors stored from a model: 64 lowercase hex digits.
std::string model_fingerprint(const ModelManifest& entry);
// The voice vectors' key: the speaker model's files and the recipe that turns audio into vectors
// (voice_fingerprint.cpp).
std::string voice_fingerprint();
std::string embedding_fingerprint();
std::string reranker_fingerprint();

}  // namespace talvorin::ondevice::models
