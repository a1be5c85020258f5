// A stored assistant chat message as the page sees it, with the role of its author and the
// records the clinician attached to a question, and the structural rule a stored message must
// keep before a later turn continues its chat. Plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/assistant/answer.hpp"
#include "domain/assistant/citation.hpp"
#include "domain/assistant/provenance.hpp"
#include "domain/assistant/record_json.hpp"

namespace talvorin::domain::assistant {

enum class AssistantRole { User, Assistant };

// "user" or "assistant", the same in JSON and in the stored row.
std::string_view as_str(AssistantRole role);
// Exactly the two words, case-sensitive, untrimmed; nothing for any other text.
std::optional<AssistantRole> parse_role(std::string_view text);

struct AttachedContextDescriptor {
  enum class Kind { ThisSession, ClientHistory };
  Kind kind = Kind::ThisSession;
  std::string id;  // `session_id` or `client_id` by kind

  static AttachedContextDescriptor this_session(std::string session_id) {
    return {Kind::ThisSession, std::move(session_id)};
  }
  static AttachedContextDescriptor client_history(std::string client_id) {
    return {Kind::ClientHistory, std::move(client_id)};
  }
  friend bool operator==(const AttachedContextDescriptor&, const AttachedContextDescriptor&) = default;
};

// `kind` first, then the snake_case id key.
void write_json(JsonWriter& out, const AttachedContextDescriptor& context);
std::string to_json(const AttachedContextDescriptor& context);
// `kind` may stand anywhere; only the variant's own id key is accepted beside it.
Decoded<AttachedContextDescriptor> attached_context_from_json(const Json& value);
Decoded<AttachedContextDescriptor> read_attached_context(std::string_view text);

struct AssistantMessageView {
  std::optional<AssistantProvenance> provenance;
  std::string id;
  std::string chat_id;
  std::uint32_t seq = 0;
  AssistantRole role = AssistantRole::User;
  std::string text;
  std::vector<ToolCallRecord> tool_calls;
  std::vector<ToolResultRecord> tool_results;
  std::vector<AssistantCitation> citations;
  std::optional<AttachedContextDescriptor> attached_context;
  std::optional<std::string> workflow;  // "prepare" for a preparation brief
  std::vector<AssistantSourceVersion> sources;
  std::string created_at;  // RFC 3339

  friend bool operator==(const AssistantMessageView&, const AssistantMessageView&) = default;
};

inline constexpr std::string_view kPrepareWorkflow = "prepare";
inline constexpr std::size_t kMaxToolRounds = 4;
inline constexpr std::uint64_t kMaxSourceCeiling = 1'000'000;

// Written only; `provenance` first, also when null.
void write_json(JsonWriter& out, const AssistantMessageView& message);
std::string to_json(const AssistantMessageView& message);

// The structure a stored message must keep for its chat to continue: with provenance at most
// four tool rounds whose call ids are distinct and each match exactly one tool call and one
// result, as many results as calls, a source ceiling of at most 1,000,000; without provenance or
// without rounds no tool calls. The source, citation and answer re-checks need the turn.
bool has_consistent_tool_records(const AssistantMessageView& message);

}  // namespace talvorin::domain::assistant
