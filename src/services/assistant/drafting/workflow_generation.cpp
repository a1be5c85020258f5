/*
 * Puts a workflow's prompt and records into one grounded generation and turns what comes back into
 * an answer with its statistics. An answer is handed on only if every block cites a source; the
 * caller then checks the citations and stores the result with workflow_provenance.
 */
#include "services/assistant/drafting/workflow_generation.hpp"

#include "core/base/try.hpp"
#include "domain/errors/assistant_draft_error.hpp"
#include "domain/assistant/grounding/answer_record.hpp"

namespace talvorin::services::assistant::drafting {

namespace dg = domain::assistant::grounding;

void WorkflowTurn::send_step(std::string text) const {
  if (!step) return;
  if (auto event = turn.event(chat_id, std::move(text))) step(*event);
}

Result<WorkflowAnswer> workflow_generation(const WorkflowTurn& workflow, const WorkflowPrompt& prompt,
                                           const ChatEngine& engine, const PromptCounter& count) {
  Turn& turn = workflow.turn;
  const auto citations = turn.sources().citations();
  auto bounded = prompt.tool_results;
  TRY_VOID(bound_tool_results(bounded, false, citations, count));
  for (std::size_t i = 0; i < bounded.size(); ++i) {
    // Bounding works on a copy and may shorten content; a difference from the original at the same
    // index means the records did not fit. This relies on bounding to keep the records in order.
    if (bounded[i].content != prompt.tool_results[i].content) {
      return domain::fail(domain::AssistantDraftError::SourcesTooLong);
    }
  }
  GenerationRequest request;
  request.messages = assemble_chat_messages(prompt.system, std::nullopt, {}, prompt.user, bounded, citations);
  request.tools = {TRY(dg::definition())};
  request.grounded = true;
  request.final_only = false;
  request.client_reader = prompt.client_reader;
  request.workflow = true;
  request.chat_id = workflow.chat_id;
  std::uint8_t corrections = 0;
  // corrections is an out value, filled during the call and read only after it.
  auto accepted = TRY(
      generation_with_correction(engine, turn, std::move(request), count, workflow.chunk, workflow.step, corrections));
  if (!accepted.final_answer) return domain::fail(domain::AssistantDraftError::NoSourcedAnswer);
  for (const auto& block : accepted.final_answer->blocks) {
    if (block.source_ids.empty()) return domain::fail(domain::AssistantDraftError::UnsupportedRecordContent);
  }
  return WorkflowAnswer{std::move(*accepted.final_answer),
                        ondevice::engine::ChatResult{std::move(accepted.generation), accepted.queue_wait}, corrections};
}

da::AssistantProvenance workflow_provenance(const WorkflowTurn& workflow, const WorkflowAnswer& answer) {
  auto provenance =
      generation_provenance(answer.generation.generation.done, answer.generation.queue_wait, 0, workflow.turn);
  provenance.corrective_retries = answer.corrective_retries;
  // A copy of the answer as it is at this moment, so a caller that rearranges blocks must do so
  // first.
  provenance.final_answer = answer.answer;
  return provenance;
}

std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    // A word is counted at its first character, so a lone bullet dash counts too: "- Sleep better"
    // is 3 words.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

}  // namespace talvorin::services::assistant::drafting
