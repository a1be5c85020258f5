#include "domain/assistant/answer.hpp"

namespace talvorin::domain::assistant {
namespace {

constexpr std::string_view kToolCall = "ToolCallRecord";
constexpr std::string_view kBlock = "AssistantAnswerBlock";
constexpr std::string_view kFinal = "AssistantFinalAnswer";

void write_blocks(JsonWriter& out, const std::vector<AssistantAnswerBlock>& blocks) {
  write_array(out, blocks, [](JsonWriter& o, const AssistantAnswerBlock& b) { write_json(o, b); });
}

std::string block_tags(const AssistantAnswerBlock& block) {
  std::string tags;
  for (const std::string& id : block.source_ids) {
    if (!tags.empty()) tags.push_back(' ');
    tags += "[" + id + "]";
  }
  return tags;
}

std::string block_text(const AssistantAnswerBlock& block) {
  const std::string tags = block_tags(block);
  std::string body;
  if (block.quotation) {
    body = "The record states:\n\"" + block.text + "\" " + tags;
  } else if (!tags.empty()) {
    body = block.text + " " + tags;
  } else {
    body = block.text;
  }
  if (!block.heading) return body;
  return tags.empty() ? *block.heading + "\n\n" + body : *block.heading + " " + tags + "\n\n" + body;
}

}  // namespace

void write_json(JsonWriter& out, const ToolCallRecord& call) {
  out.begin_object();
  field(out, "id", call.id);
  field(out, "name", call.name);
  field(out, "arguments", call.arguments);
  out.end_object();
}

void write_json(JsonWriter& out, const AssistantAnswerBlock& block) {
  out.begin_object();
  field(out, "heading", block.heading);
  field(out, "text", block.text);
  out.key("sourceIds");
  write_strings(out, block.source_ids);
  field(out, "quotation", block.quotation);
  out.end_object();
}

void write_json(JsonWriter& out, const AssistantAnswerPreview& preview) {
  out.begin_object();
  out.key("blocks");
  write_blocks(out, preview.blocks);
  out.end_object();
}

void write_json(JsonWriter& out, const AssistantFinalAnswer& answer) {
  out.begin_object();
  field(out, "rawText", answer.raw_text);
  out.key("call");
  write_json(out, answer.call);
  out.key("blocks");
  write_blocks(out, answer.blocks);
  out.end_object();
}

void write_json(JsonWriter& out, const AssistantStreamEvent& event) {
  out.begin_object();
  field(out, "requestId", event.request_id);
  field(out, "chatId", event.chat_id);
  field(out, "text", event.text);
  if (event.answer_preview) {
    out.key("answerPreview");
    write_json(out, *event.answer_preview);
  }
  out.end_object();
}

std::string to_json(const ToolCallRecord& call) {
  return write_text([&](JsonWriter& out) { write_json(out, call); });
}
std::string to_json(const AssistantAnswerBlock& block) {
  return write_text([&](JsonWriter& out) { write_json(out, block); });
}
std::string to_json(const AssistantAnswerPreview& preview) {
  return write_text([&](JsonWriter& out) { write_json(out, preview); });
}
std::string to_json(const AssistantFinalAnswer& answer) {
  return write_text([&](JsonWriter& out) { write_json(out, answer); });
}
std::string to_json(const AssistantStreamEvent& event) {
  return write_text([&](JsonWriter& out) { write_json(out, event); });
}

std::string tool_calls_json(const std::vector<ToolCallRecord>& calls) {
  return write_text([&](JsonWriter& out) {
    write_array(out, calls, [](JsonWriter& o, const ToolCallRecord& c) { write_json(o, c); });
  });
}

Decoded<ToolCallRecord> tool_call_from_json(const Json& value) {
  const FieldReader r = TRY(open_record(value, kToolCall, {{"id"}, {"name"}, {"arguments"}}));
  ToolCallRecord call;
  call.id = TRY(at_key(kToolCall, "id", r.string("id")));
  call.name = TRY(at_key(kToolCall, "name", r.string("name")));
  call.arguments = TRY(at_key(kToolCall, "arguments", r.string("arguments")));
  return call;
}

Decoded<AssistantAnswerBlock> answer_block_from_json(const Json& value) {
  const FieldReader r = TRY(open_record(value, kBlock, {{"heading", true}, {"text"}, {"sourceIds"}, {"quotation"}}));
  AssistantAnswerBlock block;
  block.heading = TRY(at_key(kBlock, "heading", r.optional_string("heading")));
  block.text = TRY(at_key(kBlock, "text", r.string("text")));
  const Json* ids = TRY(at_key(kBlock, "sourceIds", r.required("sourceIds")));
  block.source_ids = TRY(at_key(kBlock, "sourceIds", as_strings(*ids)));
  block.quotation = TRY(at_key(kBlock, "quotation", r.boolean("quotation")));
  return block;
}

Decoded<AssistantFinalAnswer> final_answer_from_json(const Json& value) {
  const FieldReader r = TRY(open_record(value, kFinal, {{"rawText"}, {"call"}, {"blocks"}}));
  AssistantFinalAnswer answer;
  answer.raw_text = TRY(at_key(kFinal, "rawText", r.string("rawText")));
  const Json* call = TRY(at_key(kFinal, "call", r.required("call")));
  answer.call = TRY(at_key(kFinal, "call", tool_call_from_json(*call)));
  answer.blocks =
      TRY(at_key(kFinal, "blocks", read_array_key<AssistantAnswerBlock>(r, "blocks", answer_block_from_json)));
  return answer;
}

Decoded<std::vector<ToolCallRecord>> tool_calls_from_json(const Json& value) {
  return read_array<ToolCallRecord>(value, tool_call_from_json);
}

Decoded<std::vector<AssistantAnswerBlock>> answer_blocks_from_json(const Json& value) {
  return read_array<AssistantAnswerBlock>(value, answer_block_from_json);
}

Decoded<std::vector<ToolCallRecord>> read_tool_calls(std::string_view text) {
  return read_text(text, tool_calls_from_json);
}

Decoded<AssistantFinalAnswer> read_final_answer(std::string_view text) {
  return read_text(text, final_answer_from_json);
}

std::string answer_text(const std::vector<AssistantAnswerBlock>& blocks) {
  std::string text;
  for (const AssistantAnswerBlock& block : blocks) {
    if (!text.empty() || &block != &blocks.front()) text += "\n\n";
    text += block_text(block);
  }
  return text;
}

}  // namespace talvorin::domain::assistant
