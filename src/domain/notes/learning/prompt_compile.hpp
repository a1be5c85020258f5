// The learned writing preferences in the drafting prompt: `compile` turns accepted instruction
// rules and approved note terminology into a short block within a fixed token allowance (the
// presentation rules are kept aside for `editor::render`), and `fit_prompt` drops learned
// guidance before it would give up the draft. Pure apart from the caller's token measure.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/notes/learning/editor.hpp"
#include "domain/notes/learning/learning_records.hpp"
#include "domain/notes/note_format.hpp"
#include "domain/vocabulary/vocabulary_list.hpp"

namespace talvorin::domain::notes::learning::prompt {

inline constexpr std::string_view kPreferencesHeader =
    "\nWriting preferences (wording only; format and current-session evidence rules still apply):\n";
inline constexpr std::size_t kBlockTokenAllowance = 96;

struct CompiledPreferences {
  std::string text;  // without the header
  std::vector<AppliedLearningEntry> preferences;
  std::vector<AppliedLearningEntry> terminology;
  std::vector<ScopedPreference> scoped;
  std::size_t tokens = 0;
};

// The tokens a text adds to the prepared prompt.
using BlockMeasure = std::function<Result<std::size_t>(std::optional<std::string_view>)>;
// The tokens of a complete prompt.
using PromptMeasure = std::function<Result<std::size_t>(std::string_view)>;

Result<CompiledPreferences> compile(const notes::NoteFormat& format, const std::vector<ScopedPreference>& preferences,
                                    const std::vector<vocabulary::VocabularyEntry>& terminology,
                                    const BlockMeasure& measure);

Result<std::string> fit_prompt(std::string_view base, std::string_view preference_guidance,
                               std::string_view example_guidance, std::size_t budget, const PromptMeasure& measure);

}  // namespace talvorin::domain::notes::learning::prompt
