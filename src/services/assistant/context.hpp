// The records the clinician attached to a chat (one session, or one client's history) as one
// text of untrusted-record-data blocks, every excerpt registered in the turn under its source
// tag so the answer may cite it. The records come from the turn's one read
// (vault/assistant/turn_records.hpp) and are bound before the tokenizer is there, so a question
// is kept with its sources before anything slow; rendering then only measures and registers, and
// reads nothing. `assemble` reads the vault on the caller's thread (a blocking step).
#pragma once

#include <string>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/message_view.hpp"
#include "services/assistant/prompt.hpp"
#include "services/assistant/turn.hpp"
#include "vault/assistant/turn_records.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::assistant {

inline constexpr std::size_t kClinicianNotesBudget = 2'000;
inline constexpr std::size_t kSessionNoteBudget = 3'000;
inline constexpr std::size_t kTranscriptBudget = 3'000;
inline constexpr std::size_t kDigestBudget = 4'000;
inline constexpr std::size_t kNewestSessionBudget = 12'000;

using vault::assistant::AttachedNote;
using vault::assistant::AttachedRecords;
using vault::assistant::AttachedSession;

// Pins the sessions the records rest on in the turn, at the versions read with them.
Status bind_records(const AttachedRecords& records, Turn& turn);

class ContextAssembler {
 public:
  explicit ContextAssembler(std::shared_ptr<vault::Vault> vault) : vault_(std::move(vault)) {}
  // The records read (`read_turn_records`) and bound, then `render`.
  Result<std::string> assemble(const da::AttachedContextDescriptor& context, Turn& turn,
                               const PromptCounter& count) const;
  static Result<std::string> render(const AttachedRecords& records, Turn& turn, const PromptCounter& count);

 private:
  static Result<std::string> this_session(const AttachedRecords& records, Turn& turn, const PromptCounter& count);
  static Result<std::string> client_history(const AttachedRecords& records, Turn& turn, const PromptCounter& count);

  std::shared_ptr<vault::Vault> vault_;
};

}  // namespace talvorin::services::assistant
