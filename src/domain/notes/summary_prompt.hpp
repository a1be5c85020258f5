// The drafting prompts: a note from a session's transcript (`build_prompt`) or from the
// clinician's recap (`build_recap_prompt`), with the learned-preference insertion and the
// token budget check. Every source row is numbered with the labels of `SourceLabels`; row texts
// are escaped so that none spans two prompt lines, forms a tag or passes for a label. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/notes/note_format.hpp"
#include "domain/session/session_record.hpp"
#include "domain/session/transcript_line.hpp"

namespace talvorin::domain::notes::summary {

inline constexpr std::size_t kPromptByteLimit = 2097152;
inline constexpr std::size_t kPromptTokenLimit = 47616;

void write_prompt_text(std::string& out, std::string_view text);
void write_row_text(std::string& out, std::string_view text);

// The header; the format's own validation error first.
Result<std::string> prompt_header(const notes::NoteFormat& format);
std::string format_section_checklist(const notes::NoteFormat& format, std::size_t total_statements);

Result<std::string> build_prompt(const session::SessionRecord& session,
                                 const std::vector<session::TranscriptLineRecord>& lines,
                                 std::string_view selected_person, const notes::NoteFormat& format);
Result<std::string> build_recap_prompt(std::string_view recap, const notes::NoteFormat& format);

// The guidance stands between the checklist and the closing instructions.
std::string with_optional_guidance(std::string_view prompt, std::string_view guidance);
Status check_context_budget(std::size_t tokens);

}  // namespace talvorin::domain::notes::summary
