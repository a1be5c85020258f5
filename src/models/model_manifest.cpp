/*
 * Holds the fixed list of models and answers from the disk which are installed, how many bytes are
 * there and how much room is left. A model's id and installation revision lead to its ready and
 * partial folders, and the receipt in the ready folder decides whether it counts as installed. The
 * same id and revision are hashed into its fingerprint, so a changed revision means both a new
 * folder and a new fingerprint. Totals over the pack are built from the per-model answers.
 */
#include "models/model_manifest.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

namespace talvorin::speech::models {

namespace fs = std::filesystem;
using domain::speech::ModelCapability;

namespace {

// The repositories named only by their role are held under the name the model folder uses
// until the model hub addresses are pinned beside the file digests.
constexpr std::array<ModelManifest, 9> kManifest{{
    {kTranscriptionId, "Transcription model", ModelCapability::Transcription, "speech-engine/parakeet-ultra-coreml",
     "95eaa59a39d4394f047a4dc5cce480388a60d1b6", "", "CC-BY-4.0", 632'314'500, 20},
    {kLiveTranscriptionId, "Live transcription model", ModelCapability::Transcription,
     "speech-engine/parakeet-unified-en-0.6b-coreml", "d32e972dd4315f1dc3f6be28fb2aab0ab3e80358", "", "CC-BY-4.0",
     609'439'216, 14},
    {kVocabularyId, "Vocabulary checking", ModelCapability::Transcription, "speech-engine/parakeet-ctc-110m-coreml",
     "accdafd8cf8a2ff1cabe3c11e54416b405d409aa", "", "CC-BY-4.0", 102'802'576, 13},
    {kDiarizerId, "Speaker diarization model", ModelCapability::Transcription,
     "speech-engine/nemotron-3-diarization-coreml", "25a90f97f254428d4b30374b76af9c74fdee8327", "", "OpenMDW-1.1",
     102'109'048, 7},
    {kEmotionId, "Emotion analysis model", ModelCapability::MoodAnalysis, "speech-engine/emotion-classifier-coreml",
     "ab958ae95554b60243238ec5880baa63b3b66d44", "d75048347613a25d77de8cf6412eaae9fa7b26be", "MIT", 501'315'777, 5},
    {kSummaryId, "Summary model", ModelCapability::Summary, "mlx-community/Qwen3.5-4B-MLX-4bit",
     "32f3e8ecf65426fc3306969496342d504bfa13f3", "", "Apache-2.0", 3'054'404'243, 6},
    {kEmbeddingId, "Search and learning", ModelCapability::SearchAndLearning, "mlx-community/embeddinggemma-300m-4bit",
     "5d9ef074df3957afc5c77127f208fddbc3c54187", "", "Gemma Terms of Use", 207'753'493, 5},
    {kVoiceId, "Voice recognition", ModelCapability::VoiceRecognition, "speech-engine/voice-recognition-encoder-coreml",
     "f316edbc70d9023a94aaf8965538aba4330dc28e", "", "Apache-2.0 (upstream weights; conversion retains upstream terms)",
     29'418'955, 10},
    {kRerankerId, "Search and learning", ModelCapability::SearchAndLearning, "mlx-community/Qwen3-Reranker-0.6B-4bit",
     "5f324548f1d20c2b5a450f126fc6ef2fb1126524", "", "Apache-2.0", 346'720'804, 4},
}};

// Comparing with max - b avoids the overflow it tests for: with a = max - 1 and b = 2 the sum
// would wrap to 0, and max is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Adds up regular files at every depth. A folder that cannot be opened, such as one not created
// yet, counts as 0.
std::uint64_t dir_size(const fs::path& folder) {
  std::error_code ec;
  std::uint64_t total = 0;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (const auto& item : it) {
    const auto status = item.symlink_status(ec);
    // Links are neither counted nor followed, so a link back to a parent folder cannot cause
    // endless recursion.
    if (ec || fs::is_symlink(status)) continue;
    if (fs::is_regular_file(status)) {
      const auto size = item.file_size(ec);
      if (!ec) total = saturating_add(total, size);
    } else if (fs::is_directory(status)) {
      total = saturating_add(total, dir_size(item.path()));
    }
  }
  return total;
}

bool is_known_id(std::string_view name) {
  return std::ranges::any_of(kManifest, [&](const ModelManifest& entry) { return entry.id == name; });
}

}  // namespace

// With revisions r1 and r2 this is "r1_r2", with no second one just "r1". Folder names, receipts
// and fingerprints all use this form, so changing it makes installed models count as missing.
std::string ModelManifest::installation_revision() const {
  std::string joined(revision);
  if (!second_revision.empty()) {
    joined += '_';
    joined += second_revision;
  }
  return joined;
}

// Carries the first revision only, not the joined one.
domain::speech::ModelInfo ModelManifest::to_info() const {
  return {std::string(id),       std::string(name),    std::string(repo_id),
          std::string(revision), std::string(license), total_bytes};
}

std::span<const ModelManifest> manifest() { return kManifest; }

// The reference points into the static table and stays valid for the whole run. An id that is not
// listed gets the first entry, not an error.
const ModelManifest& manifest_entry(std::string_view id) {
  for (const auto& entry : kManifest) {
    if (entry.id == id) return entry;
  }
  return kManifest.front();
}

fs::path model_ready_dir(const fs::path& models, const ModelManifest& entry) {
  return models / std::string(entry.id) / entry.installation_revision();
}

fs::path model_partial_dir(const fs::path& models, const ModelManifest& entry) {
  return models / std::string(entry.id) / (entry.installation_revision() + ".partial");
}

// Decided from the receipt alone; the model files themselves are not opened or measured here.
bool is_model_installed(const fs::path& models, const ModelManifest& entry) {
  std::ifstream in(model_ready_dir(models, entry) / "verified.json", std::ios::binary);
  if (!in) return false;
  // With exceptions turned off, malformed JSON yields a discarded value, which the next line
  // treats as not installed.
  const auto receipt = nlohmann::json::parse(in, nullptr, false);
  if (receipt.is_discarded() || !receipt.is_object()) return false;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = receipt.find(key);
    if (it == receipt.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto count = [&](const char* key) -> std::optional<std::uint64_t> {
    const auto it = receipt.find(key);
    // Counts must be written as plain non-negative integers; 5.0 or "5" is read as absent.
    if (it == receipt.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  // An absent field compares unequal to any expected value, so one missing key is enough to fail.
  // Of `verifiedAt` only the presence as a string is checked.
  return text("modelId") == std::string(entry.id) && text("revision") == entry.installation_revision() &&
         text("verifiedAt").has_value() && count("totalBytes") == entry.total_bytes &&
         count("fileCount") == entry.file_count;
}

bool is_pack_installed(const fs::path& models) {
  return std::ranges::all_of(kManifest, [&](const ModelManifest& entry) { return is_model_installed(models, entry); });
}

// An installed model reports its listed size without a walk over its files. Otherwise only the
// partial folder counts, even if a ready folder without a valid receipt exists.
std::uint64_t model_bytes_on_disk(const fs::path& models, const ModelManifest& entry) {
  if (is_model_installed(models, entry)) return entry.total_bytes;
  // Capped at the listed size, so progress cannot pass the total: 130 bytes on disk for a model of
  // 100 count as 100.
  return std::min(dir_size(model_partial_dir(models, entry)), entry.total_bytes);
}

std::uint64_t bytes_on_disk(const fs::path& models) {
  std::uint64_t total = 0;
  for (const auto& entry : kManifest) total = saturating_add(total, model_bytes_on_disk(models, entry));
  return total;
}

std::optional<std::uint64_t> available_disk_bytes(const fs::path& path) {
  // The nearest existing folder stands for a models folder not created yet.
  fs::path probe = path;
  std::error_code ec;
  while (!probe.empty() && !fs::exists(probe, ec)) {
    // The root is its own parent, so the walk has to stop here or it would never end. A relative
    // path with no existing part runs down to an empty one and gives no answer.
    if (probe == probe.parent_path()) break;
    probe = probe.parent_path();
  }
  struct statvfs info {};
  if (probe.empty() || ::statvfs(probe.c_str(), &info) != 0) return std::nullopt;
  // Blocks open to unprivileged users times the block unit, widened first so that the product is
  // computed in 64 bits.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

// Looks only at the top level of the models folder: older revisions below a known id stay, and so
// do links.
void prune_superseded(const fs::path& models) {
  std::error_code ec;
  fs::directory_iterator it(models, ec);
  if (ec) return;
  for (const auto& item : it) {
    const auto status = item.symlink_status(ec);
    if (ec || fs::is_symlink(status)) continue;
    const std::string name = item.path().filename().string();
    const bool leftover = name.starts_with("staging-") || name.starts_with(".staging-");
    if (leftover) {
      if (fs::is_regular_file(status) || fs::is_directory(status)) fs::remove_all(item.path(), ec);
      continue;
    }
    // Plain files without a staging prefix are kept; a folder goes when its name is not a listed
    // id.
    if (fs::is_regular_file(status) || is_known_id(name)) continue;
    std::cerr << "prune_superseded: removing obsolete model directory " << name << '\n';
    fs::remove_all(item.path(), ec);
  }
}

// SHA-256 over "id@revision" as 64 lower-case hex digits. It identifies the listed model and says
// nothing about the files on disk.
std::string model_fingerprint(const ModelManifest& entry) {
  const std::string key = std::string(entry.id) + "@" + entry.installation_revision();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char byte : digest) {
    // High half first: the byte 0xa7 becomes "a7".
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xF];
  }
  return hex;
}

std::string voice_fingerprint() { return model_fingerprint(manifest_entry(kVoiceId)); }
std::string embedding_fingerprint() { return model_fingerprint(manifest_entry(kEmbeddingId)); }
std::string reranker_fingerprint() { return model_fingerprint(manifest_entry(kRerankerId)); }

}  // namespace talvorin::speech::models
