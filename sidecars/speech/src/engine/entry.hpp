// The worker's process entry: the role from the command line, then that role's run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/hardware_profile.hpp"
#include "language/language_model_generator.hpp"
#include "recognition/parakeet_recognizer.hpp"
#include "recognition/recognition_seams.hpp"
#include "vocabulary/final_vocabulary.hpp"

namespace speech::engine {

enum class Role { Engine, Capture, Encoder, Document };

// Whole, case-sensitive arguments in any position; "--document" wins, then "--encode".
Role parse_role(std::span<const std::string_view> arguments);

int run_worker(std::span<const std::string_view> arguments);

// The recogniser's threads: the performance cores the parallel-chunk count is chosen against (not
// every logical processor), no more than the processors the calling thread may run on, so k
// windows side by side get cores / k threads each.
recognition::ParakeetOptions recognition_options(const HardwareExecutionProfile& profile);

// The engine worker on standard input and output, recognising speech with the given models;
// a model whose loader is not set answers that it is not available. `chat_tokens` chooses the
// assistant's tokens (unset: the most likely ones); `summary_memory_bytes` is the memory the
// language model's cache tiers go by (unset: the machine's).
void run_engine_worker(recognition::RecognitionBackends recognition, vocabulary::FinalVocabularyFactory vocabulary,
                       decltype(language::LanguageModelSettings::chat_tokens) chat_tokens = {},
                       std::optional<std::uint64_t> summary_memory_bytes = std::nullopt);

}  // namespace speech::engine
