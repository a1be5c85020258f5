// The folder records every engine request carries, built from the ready folders of the
// installed models. Pure computation on paths; never fails.
#pragma once

#include <filesystem>
#include <string>

#include "worker_codec/requests.hpp"

namespace talvorin::speech {

struct VoicePaths {
  std::string model_dir;
  std::string model_fingerprint;
};

struct KnowledgePaths {
  std::string model_dir;
  std::string metal_library;
  std::string model_fingerprint;
};

inline constexpr const char* kDiarizerComponent = "split/Rerododi3Deruziro_c128_split_w8a8.mlmodelc";
inline constexpr const char* kDiarizerPreset = "c128-split-w8a8";
inline constexpr std::uint64_t kAsrParallelChunks = 8;

protocol::ModelPaths model_paths(const std::filesystem::path& models);
VoicePaths voice_paths(const std::filesystem::path& models);
protocol::EmotionPaths emotion_paths(const std::filesystem::path& models);
KnowledgePaths knowledge_paths(const std::filesystem::path& models, const std::filesystem::path& metal_library);
KnowledgePaths reranker_paths(const std::filesystem::path& models, const std::filesystem::path& metal_library);
std::string summary_directory(const std::filesystem::path& models);

}  // namespace talvorin::speech
