// The emotion classifier's records as they travel: where its model is, its requests, what a
// preparation reports and its replies. Plain values, standard library only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/fields.hpp"
#include "protocol/wire_enums.hpp"

namespace talvorin::protocol {

// Flattened into prepareEmotion and loadEmotion.
struct EmotionPaths {
  std::string model_dir;
  ComputeUnits compute_units = ComputeUnits::CpuAndNeuralEngine;

  static constexpr auto fields() {
    return std::tuple{field("modelDir", &EmotionPaths::model_dir), field("computeUnits", &EmotionPaths::compute_units)};
  }
  friend bool operator==(const EmotionPaths&, const EmotionPaths&) = default;
};

namespace request {

struct PrepareEmotion {
  EmotionPaths paths;
  static constexpr auto fields() { return std::tuple{field("", &PrepareEmotion::paths, FieldForm::Flattened)}; }
  friend bool operator==(const PrepareEmotion&, const PrepareEmotion&) = default;
};
struct LoadEmotion {
  EmotionPaths paths;
  static constexpr auto fields() { return std::tuple{field("", &LoadEmotion::paths, FieldForm::Flattened)}; }
  friend bool operator==(const LoadEmotion&, const LoadEmotion&) = default;
};
struct ClassifyEmotion {
  std::uint64_t windows = 0;  // of kEmotionWindowBytes each
  std::uint64_t payload_bytes = 0;
  static constexpr auto fields() {
    return std::tuple{field("windows", &ClassifyEmotion::windows),
                      field("payloadBytes", &ClassifyEmotion::payload_bytes, FieldForm::ZeroWhenAbsent)};
  }
  friend bool operator==(const ClassifyEmotion&, const ClassifyEmotion&) = default;
};

}  // namespace request

// The emotionPrepared reply, also kept as the emotion section of the stored receipt: whole
// milliseconds, the compute units as asked and the operations the warm-up ran.
struct EmotionPreparation {
  std::uint64_t compile_ms = 0;
  std::uint64_t load_ms = 0;
  std::uint64_t warmup_ms = 0;
  std::string compute_units;
  std::string device_plan;

  static constexpr bool kClosed = true;
  static constexpr auto fields() {
    using P = EmotionPreparation;
    return std::tuple{field("compileMs", &P::compile_ms), field("loadMs", &P::load_ms),
                      field("warmupMs", &P::warmup_ms), field("computeUnits", &P::compute_units),
                      field("devicePlan", &P::device_plan)};
  }
  friend bool operator==(const EmotionPreparation&, const EmotionPreparation&) = default;
};

namespace response {

struct EmotionLoaded {
  friend bool operator==(const EmotionLoaded&, const EmotionLoaded&) = default;
};
// Closed: beside the header's own keys, the preparation's five and no other.
struct EmotionPrepared {
  EmotionPreparation preparation;
  static constexpr bool kClosed = true;
  static constexpr auto fields() { return std::tuple{field("", &EmotionPrepared::preparation, FieldForm::Flattened)}; }
  friend bool operator==(const EmotionPrepared&, const EmotionPrepared&) = default;
};
// One row of 28 logits per window.
struct EmotionResult {
  std::vector<std::array<float, 28>> logits;
  static constexpr auto fields() { return std::tuple{field("logits", &EmotionResult::logits)}; }
  friend bool operator==(const EmotionResult&, const EmotionResult&) = default;
};

}  // namespace response

}  // namespace talvorin::protocol
