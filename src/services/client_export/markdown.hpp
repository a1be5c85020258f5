// A finalised note as Markdown for a client records export: the header lines, then the note's
// rich-text tree as paragraphs, headings, lists, task lists and quotes. Only bold and italic
// marks show; evidence and terminology marks leave no trace. Every piece of user text is
// escaped, so nothing the clinician typed turns into Markdown syntax. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "domain/notes/note_records.hpp"

namespace talvorin::services::client_export::markdown {

std::string render(const domain::notes::NoteDocument& document);

// Backslash before ! # * + - . [ \ ] _ ` { | } ~, and "&", "<", ">" as entities.
std::string escape(std::string_view text);

}  // namespace talvorin::services::client_export::markdown
