// The record tool calls the assistant's model may make (`list_sessions`, `read_session`,
// `search_records`): their arguments, the strict reading of a call as the model wrote it, the
// form checks, and the byte bound of what a tool hands back. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace talvorin::domain::assistant::grounding {

enum class SessionPart { Note, Summary, Transcript };
std::string_view as_str(SessionPart part);
std::optional<SessionPart> session_part_from(std::string_view word);

struct ListSessionsCall {
  std::optional<std::string> client_id;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const ListSessionsCall&, const ListSessionsCall&) = default;
};

struct ReadSessionCall {
  std::string session_id;
  SessionPart part = SessionPart::Note;
  std::optional<std::uint64_t> line_start;
  std::optional<std::uint64_t> line_end;
  friend bool operator==(const ReadSessionCall&, const ReadSessionCall&) = default;
};

struct SearchRecordsCall {
  std::string query;
  std::optional<std::string> client_id;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const SearchRecordsCall&, const SearchRecordsCall&) = default;
};

// One declaration serves the reader and the schema offered to the model.
enum class ArgumentType { Text, Unsigned, Part };
struct ArgumentSpec {
  std::string_view name;
  ArgumentType type;
  bool required;
  std::optional<std::uint64_t> minimum;
  std::optional<std::uint64_t> maximum;
  std::optional<std::uint64_t> min_length;
  std::optional<std::uint64_t> max_length;
  std::string_view description;
};
struct ToolSpec {
  std::string_view name;
  std::span<const ArgumentSpec> arguments;
};
// The record tools in declaration order.
std::span<const ToolSpec> record_tool_specs();

// A failure is one user-facing sentence.
using ToolCallFailure = std::string;

struct AssistantToolCall {
  std::variant<ListSessionsCall, ReadSessionCall, SearchRecordsCall> call;

  std::string_view name() const;
  // The model's tool name and arguments text, read strictly and then validated.
  static std::expected<AssistantToolCall, ToolCallFailure> parse(std::string_view name, std::string_view arguments);
  std::expected<void, ToolCallFailure> validate() const;

  friend bool operator==(const AssistantToolCall&, const AssistantToolCall&) = default;
};

// "S" and digits, bare or in one pair of square brackets, nothing around.
bool is_source_tag_form(std::string_view text);

inline constexpr std::size_t kToolResultBytes = 24'000;
inline constexpr std::string_view kToolResultCutMarker = "\n[Result truncated to tool budget]";

struct BoundedContent {
  std::string content;
  bool truncated = false;
};
// At most 24,000 bytes, cut on a character boundary and marked.
BoundedContent bound_tool_content(std::string content);

}  // namespace talvorin::domain::assistant::grounding
