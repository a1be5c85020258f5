// The record tools run for the model: `list_sessions` and `read_session` read the vault (never
// write it), and every piece of record text handed back is registered in the turn under its own
// source tag before it is shown. Results are bounded to 24,000 bytes. Synchronous; callers run
// `execute` on the blocking pool inside the turn's workspace run. No lock of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/citation.hpp"
#include "domain/assistant/grounding/evidence_fit.hpp"
#include "domain/assistant/grounding/tool_call.hpp"
#include "domain/assistant/provenance.hpp"
#include "services/assistant/grounding/search_limit.hpp"
#include "services/assistant/grounding/turn_sources.hpp"
#include "services/knowledge/search_service.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::services::assistant::grounding {

namespace dg = domain::assistant::grounding;

da::ToolResultRecord bounded_result(std::string call_id, std::string source_id, std::string label, std::string content);

// Appends one piece of evidence to `running` if it fits, registered in the turn; nothing when
// it was skipped (blank, too large).
Result<std::optional<da::AssistantCitation>> append_evidence(std::string& running, TurnSources& turn,
                                                             da::AssistantCitation citation, std::string_view text,
                                                             std::size_t budget, const dg::Measure& measure);

class ToolExecutor {
 public:
  explicit ToolExecutor(std::shared_ptr<vault::Vault> vault) : vault_(std::move(vault)) {}
  // An executor with a search service of its own over the given knowledge index, so that its
  // searches never replace the page's current search; each search is bounded by `timer`.
  static ToolExecutor with_search(std::shared_ptr<vault::Vault> vault,
                                  std::shared_ptr<knowledge::KnowledgeService> knowledge,
                                  std::shared_ptr<SearchTimer> timer = std::make_shared<SteadySearchTimer>());

  Result<da::ToolResultRecord> execute(const std::string& call_id, const std::string& source_id,
                                       const dg::AssistantToolCall& call, TurnSources& turn) const;
  // `search_records`: hits of the executor's own search become evidence under their own tags.
  // `chronological` (session preparation) orders sessions newest first and leaves out transcript
  // hits of an unknown speaker. A stop of the turn, or the search's time limit passing, stops the
  // search.
  Result<da::ToolResultRecord> search_ordered(const std::string& call_id, const std::string& source_id,
                                              const dg::AssistantToolCall& call, TurnSources& turn,
                                              bool chronological) const;
  // Stops the executor's own searches and lets go of their index when the workspace goes.
  void release_workspace() const {
    if (search_) search_->release_workspace();
  }

 private:
  Result<da::ToolResultRecord> list_sessions(const std::string& call_id, const std::string& source_id,
                                             const dg::ListSessionsCall& call, TurnSources& turn) const;
  Result<da::ToolResultRecord> read_session(const std::string& call_id, const std::string& source_id,
                                            const dg::ReadSessionCall& call, TurnSources& turn) const;

  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<knowledge::SearchService> search_;
  std::shared_ptr<SearchTimer> timer_;
};

}  // namespace talvorin::services::assistant::grounding
