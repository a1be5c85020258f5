// EmotionTokenizer: the emotion classifier's tokenizer, read from the model's folder, and the
// cutting of one transcript line into the classifier's token windows. Loading first checks that
// the folder holds the classifier the rest of mood analysis is built for ("config.json": the 28
// labels in their order, the special token ids and the vocabulary size) and then reads the
// byte-level BPE tokenizer of "tokenizer.json"; nothing of the files but the tokenizer is kept.
// Thread safety: immutable once loaded; `windows` may be called from any thread at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/mood/mood_windows.hpp"

namespace talvorin::services::mood {

inline constexpr std::string_view kTokenizerUnavailable =
    "The emotion model could not be loaded. Restart Talvorin and try again.";
inline constexpr std::string_view kLinePreparationFailed = "The transcript could not be prepared for mood analysis.";

class EmotionTokenizer {
 public:
  // Every fault of either file: model_unavailable with kTokenizerUnavailable.
  static Result<EmotionTokenizer> load(const std::filesystem::path& folder);

  // The token ids of `text` without special tokens added; internal kLinePreparationFailed when
  // the text cannot be encoded.
  Result<std::vector<std::uint32_t>> encode(std::string_view text) const;
  // No windows for an empty or white-space line.
  Result<std::vector<domain::mood::TokenWindow>> windows(std::string_view text) const;

  struct Model;

 private:
  explicit EmotionTokenizer(std::shared_ptr<const Model> model) : model_(std::move(model)) {}
  std::shared_ptr<const Model> model_;
};

}  // namespace talvorin::services::mood
