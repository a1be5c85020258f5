// The JSON schema a note draft is generated against, and the one rule for how many statements
// a draft section may hold (the schema's maxItems, the prompt's checklist and the output
// checks all use it). Pure; any thread.
#pragma once

#include <cstddef>
#include <string>

#include "domain/notes/note_format.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain::notes::summary::generation {

inline constexpr std::size_t kSourceCountLimit = 2097152;
inline constexpr std::size_t kSchemaByteLimit = 32768;

// At least 1: a fixed value for the listed sections of the built-in formats, else the length's
// budget (8, 12, 20) divided by the number of sections, kept within 2 to 8.
std::size_t section_statement_cap(const notes::NoteFormat& format, const notes::SectionSpec& section);
std::size_t total_statements(const notes::NoteFormat& format);

// The compact schema text for a draft written from `source_count` labelled items.
Result<std::string> output_schema(const notes::NoteFormat& format, bool recap, std::size_t source_count);

}  // namespace talvorin::domain::notes::summary::generation
