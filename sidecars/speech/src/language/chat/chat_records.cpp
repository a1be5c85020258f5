/*
 * Turns a chat request's JSON into checked values, and those values back into JSON whose text is
 * stable. The payload and the header's settings are decoded separately, and the bounds check then
 * needs both together. From the messages and tools come the template's history form, the schema
 * texts and the signature that tells tool sets apart. JSON text is parsed in the non-throwing
 * mode, so malformed input comes back as a failure value.
 */
#include "language/chat/chat_records.hpp"

#include <exception>

#include "frames/request_records.hpp"

namespace speech::language::chat {
namespace {

using nlohmann::json;
using Code = frames::LanguageModelFailure;

frames::Failure invalid() { return frames::Failure::of(Code::InvalidRequest); }

// Absent or null: nothing; another type than text: a defect.
bool optional_text(const json& o, const char* key, std::optional<std::string>& out) {
  // `out` is left untouched when the key is absent or null, so the caller's empty optional still
  // means that nothing was sent.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool required_text(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  // Null is a defect here, unlike in optional_text; an empty string passes.
  if (it == o.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// `arguments` only has to be text at this point; history_messages settles whether it holds one
// JSON object. On failure `call` may be partly filled, so the caller drops it.
bool read_call(const json& o, ToolCallWire& call) {
  if (!o.is_object() || !required_text(o, "id", call.id) || !required_text(o, "type", call.type)) return false;
  auto fn = o.find("function");
  if (fn == o.end() || !fn->is_object()) return false;
  return required_text(*fn, "name", call.name) && required_text(*fn, "arguments", call.arguments);
}

bool read_message(const json& o, MessageWire& m) {
  if (!o.is_object() || !required_text(o, "role", m.role) || !required_text(o, "content", m.content)) return false;
  if (auto it = o.find("tool_calls"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    std::vector<ToolCallWire> calls;
    for (const json& c : *it) {
      ToolCallWire call;
      if (!read_call(c, call)) return false;
      calls.push_back(std::move(call));
    }
    // Setting the optional even for an empty array keeps `[]` distinct from an absent or null
    // list, a difference MessageWire's equality sees.
    m.tool_calls = std::move(calls);
  }
  return optional_text(o, "tool_call_id", m.tool_call_id);
}

bool cache_key_ok(const std::string& key) {
  // The length counts bytes, 1 to 128. Any byte outside ASCII fails the ranges below.
  if (key.empty() || key.size() > 128) return false;
  for (const char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

frames::Result<ChatPayload> read_payload(std::string_view text) {
  const json o = json::parse(text, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return invalid();
  auto record = frames::read_record<talvorin::protocol::ChatGeneratePayload>(o);
  if (!record) return invalid();
  ChatPayload p;
  p.static_system = std::move(record->static_system);
  p.require_tool_call = record->require_tool_call;
  p.final_answer_only = record->final_answer_only;
  p.permissions = std::move(record->source_permissions);
  // The messages and tools in the chat template's own form, checked as the template reads them.
  const json messages = json::parse(record->messages, nullptr, false);
  // Messages and tools travel as JSON text inside the record, hence the second parse. A discarded
  // value is no array, so this one test also catches text that does not parse.
  if (!messages.is_array()) return invalid();
  for (const json& m : messages) {
    MessageWire message;
    if (!read_message(m, message)) return invalid();
    p.messages.push_back(std::move(message));
  }
  const json tools = json::parse(record->tools, nullptr, false);
  if (!tools.is_array()) return invalid();
  for (const json& t : tools) {
    if (!t.is_object()) return invalid();
    p.tools.push_back(t);
  }
  return p;
}

frames::Result<ChatParameters> read_parameters(const json& header) {
  auto p = frames::read_record<ChatParameters>(header);
  if (!p) return invalid();
  return std::move(*p);
}

// Any breach gives the same invalidRequest. The limits are inclusive: 256 messages and 4 tools
// pass, 257 or 5 do not. `kv_bits` may be absent or 8, and a required tool call needs at least one
// declared tool to choose from.
frames::Status check_bounds(const ChatParameters& p, const ChatPayload& payload) {
  const bool ok = cache_key_ok(p.cache_key) && p.max_tokens >= 1 &&
                  p.max_tokens <= static_cast<std::uint64_t>(kMaxTokens) &&
                  p.thinking_budget <= static_cast<std::uint64_t>(kMaxThinkingBudget) && !payload.messages.empty() &&
                  payload.messages.size() <= kMaxMessages && payload.tools.size() <= kMaxTools &&
                  (!p.kv_bits || *p.kv_bits == 8) && (!payload.require_tool_call || !payload.tools.empty());
  if (!ok) return invalid();
  return frames::ok();
}

// The strict handler makes dump throw on invalid UTF-8, which the catch turns into outputLimit. A
// text of exactly `maximum_bytes` is accepted.
frames::Result<std::string> canonical_json(const json& object, std::size_t maximum_bytes) {
  std::string text;
  try {
    // nlohmann's objects keep their members sorted; strict UTF-8, never ASCII escapes.
    text = object.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const std::exception&) {
    return frames::Failure::of(Code::OutputLimit);
  }
  if (text.size() > maximum_bytes) return frames::Failure::of(Code::OutputLimit);
  return text;
}

std::string tools_signature(const std::vector<json>& tools) {
  json list = json::array();
  for (const auto& t : tools) list.push_back(t);
  // The replace handler substitutes invalid UTF-8 instead of throwing. The list keeps its order,
  // so the same two tools swapped give another signature.
  return list.dump(-1, ' ', false, json::error_handler_t::replace);
}

frames::Result<std::vector<std::string>> tool_schema_texts(const std::vector<json>& tools) {
  std::vector<std::string> out;
  // The first schema that fails ends the whole list; otherwise the texts keep the order of
  // `tools`.
  for (const auto& t : tools) out.push_back(TRY(canonical_json(t, kSchemaLimitBytes)));
  return out;
}

frames::Result<json> history_messages(const std::vector<MessageWire>& messages) {
  json out = json::array();
  for (const auto& m : messages) {
    json message = {{"role", m.role}, {"content", m.content}};
    if (m.tool_calls) {
      json calls = json::array();
      for (const auto& call : *m.tool_calls) {
        const json arguments = json::parse(call.arguments, nullptr, false);
        if (arguments.is_discarded() || !arguments.is_object()) return frames::Failure::of(Code::GenerationFailed);
        // Arguments sent as `{ "b": 1, "a": 2 }` become the text `{"a":2,"b":1}`, whatever spacing
        // or member order they came with. An empty string or `[]` has already been refused above.
        const std::string canonical = TRY(canonical_json(arguments, kArgumentsLimitBytes));
        calls.push_back({{"id", call.id},
                         {"type", "function"},
                         {"function", {{"name", call.name}, {"arguments", arguments}, {"arguments_json", canonical}}}});
      }
      // An empty list is still written as `[]`, while a message without one gets no such member.
      message["tool_calls"] = std::move(calls);
    }
    if (m.tool_call_id) message["tool_call_id"] = *m.tool_call_id;
    out.push_back(std::move(message));
  }
  return out;
}

}  // namespace speech::language::chat
