/*
 * Converts the assistant scope to and from its two spellings and writes the settings, chat row and
 * chat view as JSON. The camel-case words belong to JSON and the underscore words to storage, and
 * each parser accepts only its own pair. The settings reply uses the JSON word, which
 * scope_from_json accepts back.
 */
#include "domain/assistant/chat_records.hpp"

namespace talvorin::domain::assistant {

std::string_view json_word(AssistantScope scope) {
  // The second word stands for whatever is not WorkspaceOnly, here and in stored_word. A new scope
  // needs its own branch in both, and in both parsers, or it would be written as
  // workspaceAndGeneral.
  return scope == AssistantScope::WorkspaceOnly ? "workspaceOnly" : "workspaceAndGeneral";
}

std::string_view stored_word(AssistantScope scope) {
  return scope == AssistantScope::WorkspaceOnly ? "workspace_only" : "workspace_and_general";
}

// The match is exact, including case: "workspace_only" gives nullopt here, although
// parse_scope_stored accepts it.
std::optional<AssistantScope> parse_scope_json(std::string_view word) {
  if (word == "workspaceOnly") return AssistantScope::WorkspaceOnly;
  if (word == "workspaceAndGeneral") return AssistantScope::WorkspaceAndGeneral;
  return std::nullopt;
}

std::optional<AssistantScope> parse_scope_stored(std::string_view word) {
  if (word == "workspace_only") return AssistantScope::WorkspaceOnly;
  if (word == "workspace_and_general") return AssistantScope::WorkspaceAndGeneral;
  return std::nullopt;
}

// A value that is not a string fails in as_string; a string that is not a JSON word, such as
// "workspace_only", fails as an unknown variant naming that word.
Decoded<AssistantScope> scope_from_json(const Json& value) {
  const std::string word = TRY(as_string(value));
  const auto scope = parse_scope_json(word);
  if (!scope) return std::unexpected(unknown_variant(word));
  return *scope;
}

void write_json(JsonWriter& out, const AssistantSettings& settings) {
  out.begin_object();
  field(out, "scope", json_word(settings.scope));
  field(out, "revision", settings.revision);
  out.end_object();
}

void write_json(JsonWriter& out, const AssistantChatSummary& s) {
  out.begin_object();
  field(out, "id", s.id);
  field(out, "title", s.title);
  field(out, "incognito", s.incognito);
  // The row carries only the number of messages, while the chat view below carries the messages
  // themselves.
  field(out, "messageCount", s.message_count);
  field(out, "createdAt", s.created_at);
  field(out, "updatedAt", s.updated_at);
  out.end_object();
}

void write_json(JsonWriter& out, const AssistantChatView& v) {
  out.begin_object();
  field(out, "id", v.id);
  field(out, "title", v.title);
  field(out, "incognito", v.incognito);
  write_list_field(out, "messages", v.messages);
  field(out, "createdAt", v.created_at);
  field(out, "updatedAt", v.updated_at);
  out.end_object();
}

std::string to_json(const AssistantSettings& settings) {
  return write_text([&](JsonWriter& out) { write_json(out, settings); });
}
std::string to_json(const AssistantChatSummary& summary) {
  return write_text([&](JsonWriter& out) { write_json(out, summary); });
}
std::string to_json(const AssistantChatView& view) {
  return write_text([&](JsonWriter& out) { write_json(out, view); });
}

}  // namespace talvorin::domain::assistant
