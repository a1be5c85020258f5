// Guards of writing learning: known person names in a text (so no name becomes learned
// terminology), the eight-word copy test of drafts written with style examples, and whether a
// learned rule may apply to a section of a format. Pure; any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/notes/learning/learning_records.hpp"
#include "domain/notes/learning/terminology.hpp"
#include "domain/notes/note_format.hpp"

namespace talvorin::domain::notes::learning {

namespace style {

// Leftmost-longest, non-overlapping occurrences of a name or one of its words of two or more
// characters, folding ASCII letters only, with no letter or digit either side.
std::vector<terminology::Range> person_ranges(std::string_view text, const std::vector<std::string>& names);
bool contains_known_person(std::string_view text, const std::vector<std::string>& names);

using Sequence = std::vector<std::string>;
std::set<Sequence> eight_word_sequences(std::string_view text);
// The candidate repeats eight consecutive words of the examples that the allowed text lacks.
bool leaks_eight_words(std::string_view examples, std::string_view candidate, std::string_view allowed);

}  // namespace style

namespace prompt {

// False for a missing section and for a custom format's section with its own guidance;
// `nameActionOwner` only for the format's homework sections.
bool compatible(const notes::NoteFormat& format, std::string_view section_key, LearningRule rule);

}  // namespace prompt

}  // namespace talvorin::domain::notes::learning
