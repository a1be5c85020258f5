// The fixed texts of the drafting prompts after the instruction they all begin with
// (protocol/summary_instruction.hpp), byte for byte: the model reads the answer's shape and
// citation rules only from them.
#pragma once

#include <string_view>

namespace talvorin::domain::notes::summary {

inline constexpr std::string_view kClosingInstructions =
    R"__(Leave unsupported sections empty, never write absence filler such as 'none agreed'. Objective or clinical observations require explicit therapist observations or stated measures; self-reports stay self-reports. Plan or between-session work requires explicit agreement. Never infer stable safety. Keep intended contact as an intention, not an arrangement or completed action.)__"
    "\n"
    R"__(Retain relevant concrete episodes, reviewed evidence and agreed follow-up timing, not just topic names. The chosen labels must together support every clause; narrow or split unsupported combinations.)__"
    "\n"
    R"__(Return the appropriate JSON outcome now. Cover supported checklist points once in their sections.)__";

inline constexpr std::string_view kRecapSourceKey =
    R"__(Source kind: ClinicianRecap. Use only the supplied recap sentences. Do not infer observations, diagnoses, safety findings or agreements that the recap does not state. Cite R labels only. An uncovered section must be an empty array.)__"
    "\n"
    R"__(Recap (label: text):)__"
    "\n";

}  // namespace talvorin::domain::notes::summary
