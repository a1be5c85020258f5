// The worker's process entry: the role from the command line, then that role's run.
#pragma once

#include <span>
#include <string_view>

#include "final_vocabulary.hpp"
#include "hardware_profile.hpp"
#include "parakeet_recognizer.hpp"
#include "recognition_seams.hpp"

namespace speech {

enum class Role { Engine, Capture, Encoder, Document };

// Whole, case-sensitive arguments in any position; "--document" wins, then "--encode".
Role parse_role(std::span<const std::string_view> arguments);

int run_worker(std::span<const std::string_view> arguments);

// The recogniser's threads: the performance cores the parallel-chunk count is chosen against (not
// every logical processor), no more than the processors the calling thread may run on, so k
// windows side by side get cores / k threads each.
ParakeetOptions recognition_options(const HardwareExecutionProfile& profile);

// The engine worker on standard input and output, recognising speech with the given models;
// a model whose loader is not set answers that it is not available.
void run_engine_worker(RecognitionBackends recognition, FinalVocabularyFactory vocabulary);

}  // namespace speech
