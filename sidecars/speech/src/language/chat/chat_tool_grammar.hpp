// The grammar a tool-using answer is decoded under. `structure` describes the allowed replies as
// structural-tag JSON (also the key of the compiled grammars): each declared tool's call between
// "<tool_call>" and "</tool_call>" with arguments that satisfy its schema, the final-answer
// alternatives restricted to the sources the desktop allowed. `grammar_of` turns that description
// into llama.cpp's GBNF. Pure functions; safe on any thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frames/result.hpp"
#include "language/chat/chat_records.hpp"

namespace speech::language::chat {

inline constexpr const char* kToolCallOpen = "<tool_call>";
inline constexpr const char* kToolCallClose = "</tool_call>";
inline constexpr const char* kFinalAnswerTool = "submit_grounded_answer";

// At most 2,048 ids per list, no duplicates, prose ids among the quote ids, ids S1 to S9999999.
frames::Status validate_permissions(const SourcePermissions&);

frames::Result<std::string> tool_structure(const std::vector<nlohmann::json>& tools, const SourcePermissions&,
                                           bool final_answer_only, bool require_tool_call);

struct ToolGrammar {
  std::string gbnf;
  bool lazy = false;  // free text until the model opens a tool call
};
// invalidRequest for a description this converter cannot express.
frames::Result<ToolGrammar> grammar_of(const std::string& structure);

}  // namespace speech::language::chat
