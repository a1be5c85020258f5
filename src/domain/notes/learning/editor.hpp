// Learning from clinician edits: for each section of a note format, which writing traits could
// be compared between the generated draft and the clinician's final note and which rule the
// clinician's version follows where it differs; and the reshaping of new drafts by accepted
// presentation preferences (prose, bullets, numbered). Pure; `render` changes only the
// document it is given; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/notes/editor_node.hpp"
#include "domain/notes/learning/learning_records.hpp"
#include "domain/notes/note_format.hpp"
#include "domain/notes/note_text.hpp"

namespace talvorin::domain::notes::learning {

struct ScopedPreference {
  std::string id;
  std::int64_t revision = 0;
  std::string section_key;
  LearningRule rule = LearningRule::Prose;
  friend bool operator==(const ScopedPreference&, const ScopedPreference&) = default;
};

}  // namespace talvorin::domain::notes::learning

namespace talvorin::domain::notes::learning::editor {

using notes::summary::EditorNode;
using Nodes = std::span<const EditorNode>;

struct SectionObservation {
  std::string section_key;
  std::vector<LearningTrait> traits;
  std::vector<LearningRule> rules;
  friend bool operator==(const SectionObservation&, const SectionObservation&) = default;
};

struct AnnotatedWord {
  std::string text;
  std::optional<std::vector<notes::summary::EditorMark>> marks;
  bool starts_sentence = false;
  bool ends_sentence = false;
};

bool visible(const EditorNode& node);
std::vector<std::string> extract_words(Nodes nodes);
float word_overlap_ratio(const std::vector<std::string>& a, const std::vector<std::string>& b);
std::optional<std::pair<std::vector<const EditorNode*>, LearningRule>> presentation(Nodes nodes);
std::optional<std::pair<std::vector<AnnotatedWord>, LearningRule>> sentence_band(Nodes nodes);
bool same_sentence_words(const std::vector<AnnotatedWord>& draft, const std::vector<AnnotatedWord>& edited);

std::vector<SectionObservation> observe(const notes::NoteFormat& format, const EditorNode& generated,
                                        const EditorNode& final_note);
std::optional<notes::SectionTexts> section_texts(const notes::NoteFormat& format, const EditorNode& document);
bool has_action_owner_attribution(std::string_view text);

// Rebuilds the document section by section with each section's heading, reshaping the sections
// that have a presentation preference; a document that does not follow the format is left as is.
void render(EditorNode& document, const notes::NoteFormat& format, const std::vector<ScopedPreference>& preferences);
std::vector<EditorNode> split_paragraph_into_sentence_items(Nodes nodes);

}  // namespace talvorin::domain::notes::learning::editor
