// Turns the emotion classifier as published (a RoBERTa sequence classifier: "model.safetensors",
// "tokenizer.json", "config.json") into the one GGUF file llama.cpp runs: its "bert" architecture
// with rank pooling (the classifier head on the first token), the byte-level BPE vocabulary and
// the label names. Tensors are renamed as llama.cpp's BERT loader expects; the first two rows of
// the position table go, because RoBERTa counts positions from 2 and llama.cpp from 0.
// Thread safety: a free function without shared state; one conversion per output file at a time.
#pragma once

#include <filesystem>
#include <string_view>

#include "frames/result.hpp"

namespace speech::language {

inline constexpr std::string_view kEmotionWeightsFile = "model.safetensors";
inline constexpr std::string_view kEmotionTokenizerFile = "tokenizer.json";
inline constexpr std::string_view kEmotionConfigFile = "config.json";

// Reads the three files from `folder` and writes `output` atomically: a temporary file beside it,
// flushed to disk and renamed into place, so `output` is either whole or absent. A failure names
// the file at fault; nothing is left behind.
frames::Status convert_emotion_model(const std::filesystem::path& folder, const std::filesystem::path& output);

}  // namespace speech::language
