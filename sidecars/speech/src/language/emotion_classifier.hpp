// The text emotion classifier on llama.cpp: the prepared "emotion.gguf" of a model folder (a
// RoBERTa classifier in llama.cpp's "bert" architecture with rank pooling, see
// emotion_conversion.hpp), loaded for CPU inference, scoring batches of token windows the desktop
// tokenised. A window is 128 token ids and 128 attention-mask values; only the attended tokens
// reach the model, each window as its own sequence of one forward pass.
// Thread safety: not thread-safe; the worker's main thread loads, classifies and drops it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "language/emotion_seams.hpp"

namespace speech::language {

inline constexpr std::string_view kEmotionModelFile = "emotion.gguf";
inline constexpr std::size_t kEmotionPositions = 128;
inline constexpr std::size_t kEmotionLabels = 28;
inline constexpr std::uint32_t kEmotionVocabulary = 50'265;

enum class EmotionError : std::uint8_t {
  NotPrepared,
  InputSchema,
  OutputSchema,
  BatchBounds,
  TokenValues,
  NonFiniteScores
};
std::string_view emotion_error_sentence(EmotionError);
frames::Failure emotion_failure(EmotionError);

struct EmotionWindow {
  std::array<std::int32_t, kEmotionPositions> ids{};
  std::array<std::int32_t, kEmotionPositions> mask{};
};

class EmotionClassifier final : public EmotionModel {
 public:
  // With `prepare`, a folder without "emotion.gguf" gets one converted from its upstream files;
  // without it, such a folder is notPrepared. An existing "emotion.gguf" is never replaced, even
  // when it cannot be loaded. The preparation record is filled only when `prepare` is set.
  static frames::Result<std::pair<std::shared_ptr<EmotionClassifier>, frames::EmotionPreparation>> load(
      const frames::EmotionPaths&, bool prepare, int threads);
  ~EmotionClassifier() override;
  EmotionClassifier(const EmotionClassifier&) = delete;
  EmotionClassifier& operator=(const EmotionClassifier&) = delete;

  const frames::EmotionPaths& paths() const override { return paths_; }
  frames::Result<std::vector<EmotionScores>> classify(std::span<const std::uint8_t> payload,
                                                      std::int64_t windows) override;
  // One window alone (the warm-up).
  frames::Result<EmotionScores> predict(const EmotionWindow&);

  struct State;

 private:
  EmotionClassifier(frames::EmotionPaths paths, std::unique_ptr<State> state);
  frames::Result<std::vector<EmotionScores>> run(const std::vector<EmotionWindow>&);
  frames::Status warm_up(frames::EmotionPreparation&);

  frames::EmotionPaths paths_;
  std::unique_ptr<State> state_;
};

}  // namespace speech::language
