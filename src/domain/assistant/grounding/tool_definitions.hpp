// The function definitions of the record tools offered to the model, derived from the same
// declaration the tool-call reader uses, and the two passes every assistant tool schema takes
// (metadata compaction, whole numbers as integers). Pure; identical JSON on every call.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain::assistant::grounding {

// JSON objects keep their members in byte-wise name order (nlohmann::json's map), so the
// same definitions always give the same text.
using ToolJson = nlohmann::json;

// The draft-7 root schema of the tool-call record: one entry per record tool.
ToolJson tool_call_schema();

// "list_sessions", "read_session" and, when `include_search`, "search_records".
Result<std::vector<ToolJson>> assistant_tool_definitions(bool include_search);

// Drops "title" and "$schema" from every schema object reachable through schema keywords.
void compact_schema_metadata(ToolJson& value);
// Whole floating values within the signed 64-bit range become integers.
void normalize_sdk_schema_numbers(ToolJson& value);

// {"type":"function","function":{"name","description","parameters"}}.
ToolJson function_definition(std::string_view name, std::string_view description, ToolJson parameters);

inline constexpr std::string_view kDraft7Schema = "http://json-schema.org/draft-07/schema#";

}  // namespace talvorin::domain::assistant::grounding
