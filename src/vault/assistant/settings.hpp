// The assistant's scope setting in the workspace settings row, saved optimistically against
// the row's revision, and the evidence text an earlier answer saved under a source id.
// Reads take the connection-state lock; the save takes the write lock and a plain immediate
// transaction (no activity-log event). Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/chat_records.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::assistant {

Result<domain::assistant::AssistantSettings> query_assistant_settings(Connection& connection);
Result<domain::assistant::AssistantSettings> assistant_settings(Vault& vault);
// The new scope with revision `expected_revision` + 1, or a conflict when the row moved on.
Result<domain::assistant::AssistantSettings> save_assistant_settings(Vault& vault, std::int64_t expected_revision,
                                                                     domain::assistant::AssistantScope scope);
// The text saved under `source_id` by the newest answer at or before position `seq`.
Result<std::optional<std::string>> saved_assistant_evidence(Vault& vault, std::string_view chat_id,
                                                            std::string_view source_id, std::uint32_t seq);

}  // namespace talvorin::vault::assistant
