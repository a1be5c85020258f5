// A finalised note split into its format's sections for a kind of document: the sections a
// client document may show, or every section for the clinician's own drafts. Pure; any thread.
#pragma once

#include <string>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/draft_records.hpp"
#include "domain/notes/note_format.hpp"
#include "domain/notes/note_records.hpp"

namespace talvorin::domain::assistant::grounding {

struct NoteSection {
  std::string section_key;
  std::string section_title;
  std::string section_text;
  bool follow_up = false;
};

// The sections chosen for a draft of `kind`; reads that draft nothing choose as for a GP update.
Result<std::vector<NoteSection>> note_sections(const notes::NoteFormat& format,
                                               const notes::summary::EditorNode& document, AssistantDraftKind kind);

}  // namespace talvorin::domain::assistant::grounding
