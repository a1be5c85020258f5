// The brief before a client's next session: the newest finalised note ("Last time"), its
// follow-up sections ("Agreed") and what a record search finds for its themes ("Recent
// mentions") supplied as records; the model's grounded bullets then sorted under those three
// headings by the sources they cite. Gathering runs on the caller's thread (vault reads) and
// reads the client's fingerprint before and after, so records changed meanwhile are noticed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/grounding/evidence_fit.hpp"
#include "services/assistant/drafting/workflow_generation.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::assistant::drafting {

inline constexpr std::size_t kAgreedBudget = 1'500;
inline constexpr std::size_t kPrepareNoteBudget = 5'000;
inline constexpr std::size_t kBriefWordLimit = 500;

struct PrepareContext {
  std::string fingerprint;
  std::string client_name;
  std::vector<da::ToolResultRecord> tool_results;
  std::vector<std::string> headings;
  std::vector<std::string> last_time_ids;
  std::vector<std::string> agreed_ids;
  std::optional<std::string> mentions_query;
  std::uint64_t sessions_read = 0;
  std::uint64_t notes_read = 0;

  void include_recent_mentions(da::ToolResultRecord result);
  // Every block in exactly one group, the groups in heading order, each headed once.
  void arrange_answer(da::AssistantFinalAnswer& answer) const;
};

Result<PrepareContext> gather_prepare_sources(vault::Vault& vault, std::string_view client_id,
                                              grounding::TurnSources& turn,
                                              const domain::assistant::grounding::TokenCounter& count);
std::string brief_prompt(const std::vector<std::string>& headings);
// "Read 1 note across 2 sessions".
std::string read_step(const PrepareContext& context);
Status validate_prepare(const da::AssistantFinalAnswer& answer, const std::vector<da::AssistantCitation>& citations);
// A section's text within `budget` tokens: whole, or its longest prefix with the shortening
// marker; empty when not even the marker fits.
Result<std::string> shorten_to_budget(std::string_view text, std::size_t budget,
                                      const domain::assistant::grounding::TokenCounter& count);

}  // namespace talvorin::services::assistant::drafting
