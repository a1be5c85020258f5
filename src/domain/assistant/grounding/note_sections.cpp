/*
 * Turns one note into the sections a draft may draw on. The note is first grouped by its format,
 * then each group is filtered by the flags on its section spec and flattened to searchable text. A
 * note that cannot be grouped becomes one whole-note section, except for the two client document
 * kinds, which get a validation error.
 */
#include "domain/assistant/grounding/note_sections.hpp"

#include "domain/notes/note_text.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::assistant::grounding {

Result<std::vector<NoteSection>> note_sections(const notes::NoteFormat& format,
                                               const notes::summary::EditorNode& document, AssistantDraftKind kind) {
  const auto grouped = notes::section_nodes(format, document);
  if (!grouped) {
    // Without groups there is no spec to tell which text is client_shareable, so these kinds
    // cannot fall back to the whole note.
    if (kind == AssistantDraftKind::SessionSummary || kind == AssistantDraftKind::BetweenSessionSheet)
      return std::unexpected(
          WorkspaceError::validation("Use a finalised note with unchanged section headings for a client document."));
    std::string text;
    notes::append(document, text, notes::TextMode::Searchable);
    return std::vector<NoteSection>{{"note", "Finalised note", std::move(text), false}};
  }
  std::vector<NoteSection> kept;
  bool any_text = false;
  for (std::size_t i = 0; i < format.sections.size() && i < grouped->size(); ++i) {
    const auto& spec = format.sections[i];
    if (kind == AssistantDraftKind::SessionSummary && !spec.client_shareable) continue;
    if (kind == AssistantDraftKind::BetweenSessionSheet && !(spec.client_shareable && spec.follow_up)) continue;
    std::string text;
    for (const auto& node : (*grouped)[i]) notes::append(node, text, notes::TextMode::Searchable);
    // One section with text is enough; blank sections are still kept beside it, and only an
    // all-blank or empty selection is refused below.
    any_text = any_text || !domain::trim(text).empty();
    kept.push_back({spec.key, spec.title, std::move(text), spec.follow_up});
  }
  if (!any_text)
    return std::unexpected(WorkspaceError::validation(
        "This note has no sections available for this document. Choose another finalised note."));
  return kept;
}

}  // namespace talvorin::domain::assistant::grounding
