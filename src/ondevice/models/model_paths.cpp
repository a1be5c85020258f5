/*
 * Turns the models folder into the text records that engine requests carry. Each builder looks a
 * model up in the table by id, takes its ready folder and passes it through one UTF-8 filter, then
 * adds compute units, preset or fingerprint where the record has them. No builder checks that the
 * model is installed, so a path comes back either way.
 */
#include "ondevice/models/model_paths.hpp"

#include "ondevice/models/model_manifest.hpp"
#include "ondevice/models/preparation_receipts.hpp"

namespace talvorin::ondevice::models {

namespace fs = std::filesystem;

namespace {

// Invalid UTF-8 becomes U+FFFD, so a path always travels as text.
std::string lossy_text(const fs::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto lead = static_cast<unsigned char>(raw[i]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    bool valid = length != 0 && i + length <= raw.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(raw[i + k]) >> 6) == 0x2;
    }
    if (valid && length > 1) {
      // The mask strips the length bits from the lead byte: 0x1F for two bytes, 0x0F for three,
      // 0x07 for four. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
      std::uint32_t code = lead & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(raw[i + k]) & 0x3F);
      // Smallest code point each length may carry, indexed by length. C0 AF decodes to 0x2F, below
      // 0x80, so this overlong form is refused.
      const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = code >= least[length] && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    }
    if (valid) {
      out.append(raw, i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      // Skipping a single byte keeps a valid character that follows a broken lead byte; C0 AF
      // becomes two replacement characters.
      ++i;
    }
  }
  return out;
}

std::string ready_text(const fs::path& models, std::string_view id) {
  // A name before :: is looked up only among namespaces, types and templates, so the parameter
  // called models does not hide the namespace.
  return lossy_text(models::model_ready_dir(models, models::manifest_entry(id)));
}

}  // namespace

worker_codec::ModelPaths model_paths(const fs::path& models) {
  worker_codec::ModelPaths paths;
  paths.ctc_dir = ready_text(models, models::kVocabularyId);
  paths.asr_dir = ready_text(models, models::kTranscriptionId);
  paths.live_asr_dir = ready_text(models, models::kLiveTranscriptionId);
  paths.diarizer_dir = ready_text(models, models::kDiarizerId);
  paths.diarizer_component = kDiarizerComponent;
  paths.diarizer_preset = kDiarizerPreset;
  paths.voice_activity_dir = ready_text(models, models::kVoiceActivityId);
  paths.compute_units = receipts::kPlatformComputeUnits;
  paths.encoder_compute_units = receipts::kPlatformComputeUnits;
  paths.live_encoder_compute_units = receipts::kPlatformComputeUnits;
  paths.asr_parallel_chunks = kAsrParallelChunks;
  return paths;
}

VoicePaths voice_paths(const fs::path& models) {
  return {ready_text(models, models::kVoiceId), models::voice_fingerprint()};
}

worker_codec::EmotionPaths emotion_paths(const fs::path& models) {
  return {ready_text(models, models::kEmotionId), receipts::kPlatformComputeUnits};
}

KnowledgePaths knowledge_paths(const fs::path& models, const fs::path& kernel_library) {
  return {ready_text(models, models::kEmbeddingId), lossy_text(kernel_library), models::embedding_fingerprint()};
}

KnowledgePaths reranker_paths(const fs::path& models, const fs::path& kernel_library) {
  return {ready_text(models, models::kRerankerId), lossy_text(kernel_library), models::reranker_fingerprint()};
}

std::string language_model_directory(const fs::path& models) { return ready_text(models, models::kSummaryId); }

}  // namespace talvorin::ondevice::models
