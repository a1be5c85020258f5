/*
 * Turns answer records into compact JSON, reads them back, and renders blocks as plain text. The
 * write_json overloads nest, a final answer writing its call and blocks through theirs, and the
 * to_json functions wrap them to give a string. Reading has one cursor reader per record, which
 * the tree and text forms reuse, so a change to a record's keys is made once in its writer and
 * once in its cursor reader. The preview and the stream event have no reader. answer_text is
 * separate from the JSON and builds on the two tag and block helpers.
 */
#include "domain/assistant/answer.hpp"

namespace talvorin::domain::assistant {
namespace {

constexpr std::string_view kToolCall = "ToolCallRecord";
constexpr std::string_view kBlock = "AssistantAnswerBlock";
constexpr std::string_view kFinal = "AssistantFinalAnswer";

// Shared by the preview and the final answer, so their blocks have the same JSON shape.
void write_blocks(JsonWriter& out, const std::vector<AssistantAnswerBlock>& blocks) {
  write_array(out, blocks, [](JsonWriter& o, const AssistantAnswerBlock& b) { write_json(o, b); });
}

// Joins the ids in their stored order with single spaces: "S1" and "S2" give "[S1] [S2]". No ids
// give an empty string, which block_text uses to choose its layout. A repeated id is repeated in
// the tags.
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
  // The heading goes in front of the finished body and repeats the tags, so both parts carry their
  // sources. Heading "Sleep", text "Improved." and id "S1" give "Sleep [S1]", a blank line, then
  // "Improved. [S1]". Without ids the heading stands alone, with no trailing space.
  if (!block.heading) return body;
  return tags.empty() ? *block.heading + "\n\n" + body : *block.heading + " " + tags + "\n\n" + body;
}

}  // namespace

void write_json(JsonWriter& out, const ToolCallRecord& call) {
  out.begin_object();
  field(out, "id", call.id);
  field(out, "name", call.name);
  // Written as a JSON string, not as a nested object, so the model's text is kept as it came;
  // read_tool_call takes it back as a string too.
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
  // Unlike chatId, which is written on every event, this key appears only when there is a preview.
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

// The callback receives the position of a key in the list given to read_record, not its name. The
// list and the index tests must therefore change together: 0 is id, 1 is name and the remaining
// one is arguments. The half-filled record is returned only if the whole read succeeds.
Decoded<ToolCallRecord> read_tool_call(JsonCursor& in) {
  ToolCallRecord call;
  TRY_VOID(read_record(in, kToolCall, {{"id"}, {"name"}, {"arguments"}}, [&](std::size_t key) -> Decoded<void> {
    (key == 0 ? call.id : key == 1 ? call.name : call.arguments) = TRY(in.string());
    return {};
  }));
  return call;
}

Decoded<AssistantAnswerBlock> read_answer_block(JsonCursor& in) {
  AssistantAnswerBlock block;
  // The key order here fixes the case numbers below: inserting a key before "text" would shift the
  // cases after it. Only heading is flagged true, and it is the one read as an optional value.
  TRY_VOID(read_record(in, kBlock, {{"heading", true}, {"text"}, {"sourceIds"}, {"quotation"}},
                       [&](std::size_t key) -> Decoded<void> {
                         switch (key) {
                           case 0:
                             block.heading = TRY(read_optional_string(in));
                             break;
                           case 1:
                             block.text = TRY(in.string());
                             break;
                           case 2:
                             block.source_ids = TRY(read_strings(in));
                             break;
                           default:
                             block.quotation = TRY(in.boolean());
                             break;
                         }
                         return {};
                       }));
  return block;
}

Decoded<AssistantFinalAnswer> read_final_answer(JsonCursor& in) {
  AssistantFinalAnswer answer;
  TRY_VOID(read_record(in, kFinal, {{"rawText"}, {"call"}, {"blocks"}}, [&](std::size_t key) -> Decoded<void> {
    switch (key) {
      case 0:
        answer.raw_text = TRY(in.string());
        break;
      case 1:
        answer.call = TRY(read_tool_call(in));
        break;
      default:
        // The last key falls to default, so a fourth key needs its own case first, or its value
        // would be read as blocks.
        answer.blocks = TRY(read_answer_blocks(in));
        break;
    }
    return {};
  }));
  return answer;
}

Decoded<std::vector<ToolCallRecord>> read_tool_calls(JsonCursor& in) {
  return read_list<ToolCallRecord>(in, [](JsonCursor& c) { return read_tool_call(c); });
}

Decoded<std::vector<AssistantAnswerBlock>> read_answer_blocks(JsonCursor& in) {
  return read_list<AssistantAnswerBlock>(in, [](JsonCursor& c) { return read_answer_block(c); });
}

Decoded<ToolCallRecord> tool_call_from_json(const Json& value) {
  return read_tree(value, [](JsonCursor& in) { return read_tool_call(in); });
}

Decoded<AssistantAnswerBlock> answer_block_from_json(const Json& value) {
  return read_tree(value, [](JsonCursor& in) { return read_answer_block(in); });
}

Decoded<AssistantFinalAnswer> final_answer_from_json(const Json& value) {
  return read_tree(value, [](JsonCursor& in) { return read_final_answer(in); });
}

Decoded<std::vector<ToolCallRecord>> tool_calls_from_json(const Json& value) {
  return read_tree(value, [](JsonCursor& in) { return read_tool_calls(in); });
}

Decoded<std::vector<AssistantAnswerBlock>> answer_blocks_from_json(const Json& value) {
  return read_tree(value, [](JsonCursor& in) { return read_answer_blocks(in); });
}

Decoded<std::vector<ToolCallRecord>> read_tool_calls(std::string_view text) {
  // The lambda passes a cursor, which selects the JsonCursor overload; this text overload does not
  // call itself. The text form of read_final_answer works the same way.
  return read_whole(text, [](JsonCursor& in) { return read_tool_calls(in); });
}

Decoded<AssistantFinalAnswer> read_final_answer(std::string_view text) {
  return read_whole(text, [](JsonCursor& in) { return read_final_answer(in); });
}

std::string answer_text(const std::vector<AssistantAnswerBlock>& blocks) {
  std::string text;
  for (const AssistantAnswerBlock& block : blocks) {
    // The address test covers a first block that renders as empty text: the string is still empty
    // at the second block, yet the separator is due. Two blocks "" and "B" give two line feeds and
    // then "B", so there is one separator fewer than there are blocks.
    if (!text.empty() || &block != &blocks.front()) text += "\n\n";
    text += block_text(block);
  }
  return text;
}

}  // namespace talvorin::domain::assistant
