// Drafting a client document (a GP update, a referral, a session summary for the client or a
// between-session sheet) from one saved finalised note version: the sources gathered into one
// supplied record, the model writing only the body as a grounded answer citing the note's
// sections, and the program adding the title, client line, recipient, referral reason and
// signature. Gathering runs on the caller's thread (vault reads); pure otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/assistant/command_inputs.hpp"
#include "domain/assistant/grounding/evidence_fit.hpp"
#include "domain/notes/editor_node.hpp"
#include "services/assistant/drafting/workflow_generation.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::assistant::drafting {

// Tokens the supplied note may take in the prompt.
inline constexpr std::size_t kDraftNoteBudget = 5'000;

struct DraftContext {
  da::AssistantCitation source;  // the note version as a whole, with its source id
  std::vector<da::ToolResultRecord> tool_results;
  std::string system_prompt;
  std::string user_prompt;
  std::vector<std::string> header_lines;
  std::string signature;
  std::uint32_t note_version = 0;
};

std::string_view task_line(da::AssistantDraftKind kind);
bool client_reader(da::AssistantDraftKind kind);

Result<DraftContext> gather_draft_sources(vault::Vault& vault, const da::GenerateDraftInput& input,
                                          grounding::TurnSources& turn,
                                          const domain::assistant::grounding::TokenCounter& count);
// Quotations, unsourced blocks and text about the assistant itself are refused.
Status validate_body(const std::vector<da::AssistantAnswerBlock>& blocks);
domain::notes::summary::EditorNode document_from_body(const std::vector<da::AssistantAnswerBlock>& blocks,
                                                      const DraftContext& context);
// The stored record's citations: the note sections the body cites, then the note version's.
Result<std::vector<da::AssistantCitation>> draft_citations(const da::AssistantFinalAnswer& answer,
                                                           const std::vector<da::AssistantCitation>& turn_citations,
                                                           const da::AssistantCitation& source);

}  // namespace talvorin::services::assistant::drafting
