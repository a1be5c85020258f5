// The records of a grounded answer: a tool call the model made, one block of the answer, the
// preview streamed while it is generated, the accepted final-answer call, the payload of the
// page's two assistant events, and the plain text of a list of blocks.
// Plain values; JSON compact with keys in fixed order. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/assistant/record_json.hpp"

namespace talvorin::domain::assistant {

struct ToolCallRecord {
  std::string id;
  std::string name;
  std::string arguments;  // JSON object text as the model produced it

  friend bool operator==(const ToolCallRecord&, const ToolCallRecord&) = default;
};

struct AssistantAnswerBlock {
  std::optional<std::string> heading;
  std::string text;
  std::vector<std::string> source_ids;
  bool quotation = false;

  friend bool operator==(const AssistantAnswerBlock&, const AssistantAnswerBlock&) = default;
};

// Written only.
struct AssistantAnswerPreview {
  std::vector<AssistantAnswerBlock> blocks;
};

struct AssistantFinalAnswer {
  std::string raw_text;
  ToolCallRecord call;
  std::vector<AssistantAnswerBlock> blocks;

  friend bool operator==(const AssistantFinalAnswer&, const AssistantFinalAnswer&) = default;
};

// The payload of "assistant-chunk" and "assistant-tool-step"; written only.
struct AssistantStreamEvent {
  std::string request_id;
  std::optional<std::string> chat_id;
  std::string text;
  std::optional<AssistantAnswerPreview> answer_preview;  // key omitted when absent
};

void write_json(JsonWriter& out, const ToolCallRecord& call);
void write_json(JsonWriter& out, const AssistantAnswerBlock& block);
void write_json(JsonWriter& out, const AssistantAnswerPreview& preview);
void write_json(JsonWriter& out, const AssistantFinalAnswer& answer);
void write_json(JsonWriter& out, const AssistantStreamEvent& event);
std::string to_json(const ToolCallRecord& call);
std::string to_json(const AssistantAnswerBlock& block);
std::string to_json(const AssistantAnswerPreview& preview);
std::string to_json(const AssistantFinalAnswer& answer);
std::string to_json(const AssistantStreamEvent& event);
std::string tool_calls_json(const std::vector<ToolCallRecord>& calls);

// Read from a cursor; the tree and text forms below read through these.
Decoded<ToolCallRecord> read_tool_call(JsonCursor& in);
Decoded<AssistantAnswerBlock> read_answer_block(JsonCursor& in);
Decoded<AssistantFinalAnswer> read_final_answer(JsonCursor& in);
Decoded<std::vector<ToolCallRecord>> read_tool_calls(JsonCursor& in);
Decoded<std::vector<AssistantAnswerBlock>> read_answer_blocks(JsonCursor& in);
Decoded<ToolCallRecord> tool_call_from_json(const Json& value);
Decoded<AssistantAnswerBlock> answer_block_from_json(const Json& value);
Decoded<AssistantFinalAnswer> final_answer_from_json(const Json& value);
Decoded<std::vector<ToolCallRecord>> tool_calls_from_json(const Json& value);
Decoded<std::vector<AssistantAnswerBlock>> answer_blocks_from_json(const Json& value);
Decoded<std::vector<ToolCallRecord>> read_tool_calls(std::string_view text);
Decoded<AssistantFinalAnswer> read_final_answer(std::string_view text);

// Each block as its text with its "[S<n>]" tags (quotations introduced by "The record states:"),
// blocks joined by two line feeds; no blocks give the empty string.
std::string answer_text(const std::vector<AssistantAnswerBlock>& blocks);

}  // namespace talvorin::domain::assistant
