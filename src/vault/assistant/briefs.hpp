// Preparation briefs: a brief is an assistant chat of its own whose first assistant message
// has the workflow "prepare", carrying the client and the fingerprint of the client's records
// it was prepared from; the lookup reports the newest one and whether the records moved on.
// The save leaves locking to the message writer; the lookup holds the connection throughout.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/brief_records.hpp"
#include "domain/assistant/message_view.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::assistant {

Status save_assistant_preparation(Vault& vault, const domain::assistant::AssistantMessageView& message,
                                  std::string_view title, std::string_view client_id, std::string_view fingerprint,
                                  std::uint64_t close_generation, const std::stop_token& cancel);
// No brief when there is none or when its sources lost consent; stale with its reason when
// the client's records changed since.
Result<domain::assistant::PreparedBriefLookup> latest_prepared_brief(Vault& vault, std::string_view client_id);

}  // namespace talvorin::vault::assistant
