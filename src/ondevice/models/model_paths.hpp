// The folder records every engine request carries, built from the ready folders of the
// installed models. Pure computation on paths; never fails.
#pragma once

#include <filesystem>
#include <string>

#include "ondevice/worker_codec/requests.hpp"

namespace talvorin::ondevice::models {

struct VoicePaths {
  std::string model_dir;
  std::string model_fingerprint;
};

struct KnowledgePaths {
  std::string model_dir;
  std::string kernel_library;
  std::string model_fingerprint;
};

// The diarizer reads the speaker model's file from the speaker model's folder, with the worker's
// own preset; its voice activity comes from the voice-activity model's own folder.
inline constexpr const char* kDiarizerComponent = "campplus.gguf";
inline constexpr const char* kDiarizerPreset = "vad-campp-ahc-v1";
inline constexpr std::uint64_t kAsrParallelChunks = 8;

worker_codec::ModelPaths model_paths(const std::filesystem::path& models);
VoicePaths voice_paths(const std::filesystem::path& models);
worker_codec::EmotionPaths emotion_paths(const std::filesystem::path& models);
KnowledgePaths knowledge_paths(const std::filesystem::path& models, const std::filesystem::path& kernel_library);
KnowledgePaths reranker_paths(const std::filesystem::path& models, const std::filesystem::path& kernel_library);
// The language model's folder, which the note draft and the assistant's chat share.
std::string language_model_directory(const std::filesystem::path& models);

}  // namespace talvorin::ondevice::models
