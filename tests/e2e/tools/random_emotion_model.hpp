// Writes a random-weight emotion model in the published files' layout, for the real worker to
// prepare and run: RoBERTa weights 2 layers deep with the real vocabulary size and the 28 labels in
// their order, a "config.json" the desktop accepts and a small byte-level BPE "tokenizer.json" whose
// vocabulary is filled out to the model's size.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "sidecars/speech/tests/emotion_test_model.hpp"
// The worker's headers and the application's each define their own TRY; the writer uses neither.
#undef TRY
#include "tests/services/mood/emotion_files.hpp"

namespace talvorin::e2e {

// The three published files in `folder`.
inline void write_random_emotion_model(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  speech::testing::EmotionShape shape;
  for (auto label : talvorin::domain::mood::kEmotionLabels) shape.label_names.emplace_back(label);
  const speech::testing::EmotionTestModel model(shape);
  model.write_weights(folder / "model.safetensors");
  auto config = talvorin::services::mood::testing::emotion_config();
  const auto shape_keys = model.config();
  for (const auto& [key, value] : shape_keys.items())
    if (!config.contains(key)) config[key] = nlohmann::json::parse(value.dump());
  std::ofstream(folder / "config.json") << config.dump();
  // The test tokenizer's ids, then tokens no text produces up to the model's vocabulary size.
  auto tokenizer = talvorin::services::mood::testing::emotion_tokenizer();
  auto& vocab = tokenizer["model"]["vocab"];
  for (std::uint32_t id = static_cast<std::uint32_t>(vocab.size()); id < 50'264; ++id)
    vocab["\xC4\xA0unused" + std::to_string(id)] = id;
  std::ofstream(folder / "tokenizer.json") << tokenizer.dump();
}

}  // namespace talvorin::e2e
