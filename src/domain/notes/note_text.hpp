// The plain text of a note document and its split into the sections of a note format.
// Searchable mode (search, knowledge index, assistant, summaries) ends each paragraph and
// heading with an empty line and shows task boxes; compact mode (learning) ends them with one
// line feed and shows no boxes. Pure; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "domain/notes/editor_node.hpp"
#include "domain/notes/note_format.hpp"

namespace talvorin::domain::notes {

using notes::summary::EditorNode;

enum class TextMode { Searchable, Compact };

void append(const EditorNode& node, std::string& out, TextMode mode);
std::string searchable_document(const EditorNode& node);

// One run of top-level nodes per format section, in format order (views into the document),
// or nothing when the document does not follow the format exactly.
std::optional<std::vector<std::span<const EditorNode>>> section_nodes(const notes::NoteFormat& format,
                                                                      const EditorNode& document);

using SectionTexts = std::vector<std::pair<std::string, std::string>>;
std::optional<SectionTexts> section_texts(const notes::NoteFormat& format, const EditorNode& document, TextMode mode);
std::optional<SectionTexts> searchable_sections(const notes::NoteFormat& format, const EditorNode& document);

}  // namespace talvorin::domain::notes
