// The records the clinician attached to a chat (one session, or one client's history) as one
// text of untrusted-record-data blocks, every excerpt registered in the turn under its source
// tag so the answer may cite it. Reads the vault on the caller's thread (a blocking step).
#pragma once

#include <string>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/message_view.hpp"
#include "services/assistant/prompt.hpp"
#include "services/assistant/turn.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::assistant {

inline constexpr std::size_t kClinicianNotesBudget = 2'000;
inline constexpr std::size_t kSessionNoteBudget = 3'000;
inline constexpr std::size_t kTranscriptBudget = 3'000;
inline constexpr std::size_t kDigestBudget = 4'000;
inline constexpr std::size_t kNewestSessionBudget = 12'000;
inline constexpr std::size_t kHistorySessions = 10;

class ContextAssembler {
 public:
  explicit ContextAssembler(std::shared_ptr<vault::Vault> vault) : vault_(std::move(vault)) {}
  Result<std::string> assemble(const da::AttachedContextDescriptor& context, Turn& turn,
                               const PromptCounter& count) const;

 private:
  Result<std::string> this_session(const std::string& session_id, Turn& turn, const PromptCounter& count) const;
  Result<std::string> client_history(const std::string& client_id, Turn& turn, const PromptCounter& count) const;

  std::shared_ptr<vault::Vault> vault_;
};

}  // namespace talvorin::services::assistant
