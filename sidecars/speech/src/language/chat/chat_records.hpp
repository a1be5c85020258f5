// The assistant's turn as it reaches the worker: the conversation payload, the turn's settings
// from the request header, their acceptance bounds, and the canonical JSON that gives every tool
// schema and tool-call arguments one byte-exact text (so a conversation always renders to the
// same tokens and a cached state can be continued). Pure values; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "frames/result.hpp"
#include "frames/wire.hpp"

namespace speech::language::chat {

inline constexpr std::int64_t kContextTokens = 32768;
inline constexpr std::int64_t kMaxTokens = talvorin::protocol::kMaxGeneratedTokens;
inline constexpr std::int64_t kMaxThinkingBudget = 64;
inline constexpr std::size_t kMaxMessages = 256;
inline constexpr std::size_t kMaxTools = 4;
inline constexpr std::size_t kArgumentsLimitBytes = 16384;
inline constexpr std::size_t kSchemaLimitBytes = 524288;

struct ToolCallWire {
  std::string id;
  std::string type;
  std::string name;
  std::string arguments;  // the JSON text of one object
  friend bool operator==(const ToolCallWire&, const ToolCallWire&) = default;
};

struct MessageWire {
  std::string role;
  std::string content;
  std::optional<std::vector<ToolCallWire>> tool_calls;  // an empty list differs from none
  std::optional<std::string> tool_call_id;
  friend bool operator==(const MessageWire&, const MessageWire&) = default;
};

using SourcePermissions = talvorin::protocol::ChatSourcePermissions;

struct ChatPayload {
  std::optional<std::string> static_system;
  std::vector<MessageWire> messages;
  std::vector<nlohmann::json> tools;  // each one JSON object
  bool require_tool_call = false;
  bool final_answer_only = false;
  SourcePermissions permissions;
};

// The turn's settings are the request's record, as the desktop writes it.
using ChatParameters = frames::request::ChatGenerate;

// A payload that does not decode is invalidRequest.
frames::Result<ChatPayload> read_payload(std::string_view text);
// The header fields of chat.generate; missing, mistyped or negative ones are invalidRequest.
frames::Result<ChatParameters> read_parameters(const nlohmann::json& header);
// The bounds a turn checks before any other work, in their order.
frames::Status check_bounds(const ChatParameters&, const ChatPayload&);

// Members sorted at every depth, no whitespace, "/" unescaped; longer than `maximum_bytes` or not
// UTF-8: outputLimit.
frames::Result<std::string> canonical_json(const nlohmann::json& object, std::size_t maximum_bytes);
// The declared tools, sorted keys, as the conversation cache tells tool sets apart.
std::string tools_signature(const std::vector<nlohmann::json>& tools);
// Each tool's canonical schema text, as the template writes it.
frames::Result<std::vector<std::string>> tool_schema_texts(const std::vector<nlohmann::json>& tools);
// The messages in the template's history form: every call with "arguments_json", its canonical
// arguments. Arguments that are not one JSON object: generationFailed; too long: outputLimit.
frames::Result<nlohmann::json> history_messages(const std::vector<MessageWire>& messages);

}  // namespace speech::language::chat
