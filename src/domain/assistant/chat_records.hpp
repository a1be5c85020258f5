// The assistant's scope setting and its reply, and the chat list row and chat view the page
// receives. Plain values; the scope has a JSON form and a stored form, each accepted only where
// it belongs. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/assistant/message_view.hpp"
#include "domain/assistant/record_json.hpp"

namespace talvorin::domain::assistant {

inline constexpr std::string_view kNewChatTitle = "New conversation";
inline constexpr std::string_view kNewPrivateChatTitle = "New incognito chat";

enum class AssistantScope { WorkspaceOnly, WorkspaceAndGeneral };

// "workspaceOnly" / "workspaceAndGeneral".
std::string_view json_word(AssistantScope scope);
// "workspace_only" / "workspace_and_general".
std::string_view stored_word(AssistantScope scope);
std::optional<AssistantScope> parse_scope_json(std::string_view word);
std::optional<AssistantScope> parse_scope_stored(std::string_view word);
Decoded<AssistantScope> scope_from_json(const Json& value);

struct AssistantSettings {
  AssistantScope scope = AssistantScope::WorkspaceOnly;
  std::int64_t revision = 0;

  friend bool operator==(const AssistantSettings&, const AssistantSettings&) = default;
};

struct AssistantChatSummary {
  std::string id;
  std::string title;
  bool incognito = false;
  std::uint32_t message_count = 0;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const AssistantChatSummary&, const AssistantChatSummary&) = default;
};

struct AssistantChatView {
  std::string id;
  std::string title;
  bool incognito = false;
  std::vector<AssistantMessageView> messages;  // ascending seq
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const AssistantChatView&, const AssistantChatView&) = default;
};

void write_json(JsonWriter& out, const AssistantSettings& settings);
void write_json(JsonWriter& out, const AssistantChatSummary& summary);
void write_json(JsonWriter& out, const AssistantChatView& view);
std::string to_json(const AssistantSettings& settings);
std::string to_json(const AssistantChatSummary& summary);
std::string to_json(const AssistantChatView& view);

}  // namespace talvorin::domain::assistant
