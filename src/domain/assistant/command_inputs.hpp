// The input records of the assistant's page commands, read strictly from the command argument
// `input` (an object with exactly the record's keys, or an array of all its values in key
// order), and the check of a drafting request. Reading fails with the decoder's reason; the
// checks fail with one user-facing sentence each. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/chat_records.hpp"
#include "domain/assistant/draft_records.hpp"
#include "domain/assistant/message_view.hpp"
#include "domain/assistant/record_json.hpp"
#include "domain/notes/editor_node.hpp"

namespace talvorin::domain::assistant {

inline constexpr std::size_t kReferralReasonLimit = 2000;

struct SendMessageInput {
  std::string request_id;
  std::string chat_id;
  std::string text;
  std::optional<AttachedContextDescriptor> attached_context;
  static Decoded<SendMessageInput> from_json(const Json& value);
};

struct GenerateDraftInput {
  std::string request_id;
  std::string chat_id;
  std::string session_id;
  std::int64_t source_note_version = 0;
  AssistantDraftKind kind = AssistantDraftKind::GpUpdate;
  RecipientFields recipient;
  std::optional<std::string> referral_reason;
  static Decoded<GenerateDraftInput> from_json(const Json& value);
  // Chat id, session id, recipient, note version, then the referral reason; the first failure
  // wins. The request id is the engine's to check; identifiers travel on as sent.
  Status validate() const;
};

struct PrepareSessionInput {
  std::string request_id;
  std::string client_id;
  static Decoded<PrepareSessionInput> from_json(const Json& value);
};

struct AssistantRequestInput {
  std::string request_id;
  static Decoded<AssistantRequestInput> from_json(const Json& value);
};

// The one `id` of `assistant_get_draft`, `assistant_delete_draft` and `assistant_copy_draft`.
struct AssistantDraftInput {
  std::string id;
  static Decoded<AssistantDraftInput> from_json(const Json& value);
};

struct SaveDraftInput {
  std::string id;
  notes::summary::EditorNode document;
  std::optional<RecipientFields> recipient;  // absent keeps the stored block
  static Decoded<SaveDraftInput> from_json(const Json& value);
  // Document, recipient when present, then the draft id; the canonical id on success.
  Result<std::string> validate() const;
};

struct ExportAssistantDraftInput {
  std::string id;
  std::optional<std::string> password;
  static Decoded<ExportAssistantDraftInput> from_json(const Json& value);
};

struct NewChatInput {
  bool incognito = false;
  static Decoded<NewChatInput> from_json(const Json& value);
};

// The one `id` of `assistant_open_chat` and `assistant_delete_chat`.
struct ChatInput {
  std::string id;
  static Decoded<ChatInput> from_json(const Json& value);
};
using OpenChatInput = ChatInput;
using DeleteChatInput = ChatInput;

struct RenameChatInput {
  std::string id;
  std::string title;
  static Decoded<RenameChatInput> from_json(const Json& value);
};

struct LatestPrepareInput {
  std::string client_id;
  static Decoded<LatestPrepareInput> from_json(const Json& value);
};

struct AssistantCitationProofInput {
  std::string chat_id;
  std::string message_id;
  std::string source_id;
  bool surrounding = false;
  static Decoded<AssistantCitationProofInput> from_json(const Json& value);
};

struct SaveAssistantSettingsInput {
  AssistantScope scope = AssistantScope::WorkspaceOnly;
  std::int64_t expected_revision = 0;
  static Decoded<SaveAssistantSettingsInput> from_json(const Json& value);
};

}  // namespace talvorin::domain::assistant
