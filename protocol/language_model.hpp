// The language model's records as they travel, shared by the note draft (summary.hpp) and the
// assistant's chat (chat.hpp): loading and unloading the model, the bound on what it generates,
// and the failure either kind of work answers with (summaryError on the wire).
// Plain values, standard library only.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/fields.hpp"
#include "protocol/wire_enums.hpp"

namespace talvorin::protocol {

// The tokens a note draft, and an assistant turn on the same model, may generate (maxTokens).
inline constexpr std::uint64_t kMaxGeneratedTokens = 1'536;

namespace request {

struct LoadLanguageModel {
  std::string model_dir;
  std::string kernel_library;
  static constexpr auto fields() {
    return std::tuple{field("modelDir", &LoadLanguageModel::model_dir),
                      field("metalLibrary", &LoadLanguageModel::kernel_library)};
  }
  friend bool operator==(const LoadLanguageModel&, const LoadLanguageModel&) = default;
};
struct UnloadLanguageModel {};

}  // namespace request

namespace response {

struct SummaryError {
  LanguageModelFailureCode code{};
  static constexpr auto fields() { return std::tuple{field("code", &SummaryError::code)}; }
  friend bool operator==(const SummaryError&, const SummaryError&) = default;
};
struct LanguageModelLoaded {
  friend bool operator==(const LanguageModelLoaded&, const LanguageModelLoaded&) = default;
};
struct LanguageModelUnloaded {
  friend bool operator==(const LanguageModelUnloaded&, const LanguageModelUnloaded&) = default;
};

}  // namespace response

}  // namespace talvorin::protocol
