#include "services/assistant/drafting/drafting_service.hpp"

#include "core/base/try.hpp"
#include "domain/assistant_error.hpp"
#include "domain/identifier.hpp"
#include "services/assistant/drafting/draft_operations.hpp"
#include "services/assistant/drafting/draft_workflow.hpp"
#include "services/assistant/drafting/prepare_workflow.hpp"
#include "services/assistant/drafting/workflow_texts.hpp"
#include "services/assistant/grounding/answer_validation.hpp"
#include "vault/assistant/briefs.hpp"
#include "vault/assistant/drafts.hpp"
#include "vault/time_text.hpp"

namespace talvorin::services::assistant::drafting {
namespace {

namespace dg = domain::assistant::grounding;

// Empties the slot when the request ends, however it ends.
struct SlotRelease {
  std::weak_ptr<SingleRequestAdmission> owner;
  std::function<void()> release;
  std::optional<jobs::WorkspaceRun> run;
  ~SlotRelease() {
    run.reset();
    if (owner.lock()) release();
  }
};

}  // namespace

Result<RequestAdmission::Admitted> SingleRequestAdmission::begin(std::string_view request_id) {
  TRY(domain::validate_uuid_id(request_id, "Request ID"));
  std::stop_source stop;
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      return std::unexpected(WorkspaceError::conflict("Stop the current assistant request before starting another."));
    }
    running_.emplace(std::string(request_id), stop);
  }
  auto hold = std::make_shared<SlotRelease>();
  hold->owner = weak_from_this();
  hold->release = [this, stop] {
    std::lock_guard lock(mutex_);
    if (running_ && running_->second == stop) running_.reset();
  };
  if (jobs_) {
    auto run = jobs_->register_workspace_run(std::nullopt, stop, std::nullopt);
    if (!run) return std::unexpected(run.error());
    hold->run.emplace(std::move(*run));
  }
  return Admitted{stop.get_token(), std::move(hold)};
}

bool SingleRequestAdmission::cancel(std::string_view request_id) {
  std::lock_guard lock(mutex_);
  if (!running_ || running_->first != request_id) return false;
  running_->second.request_stop();
  return true;
}

Result<da::AssistantDraftRecord> DraftingService::generate_draft(const da::GenerateDraftInput& input,
                                                                 const StreamCallback& chunk,
                                                                 const StreamCallback& step) const {
  TRY_VOID(input.validate());
  const auto admitted = TRY(deps_.admission->begin(input.request_id));
  vault::Vault& vault = *deps_.vault;
  const std::uint64_t generation = vault.close_generation();
  grounding::TurnSources sources(deps_.vault, admitted.stop);
  const WorkflowTurn turn{sources, input.request_id, input.chat_id, chunk, step};

  TRY_VOID(sources.check());
  const auto count = TRY(deps_.tokenizer());
  TRY_VOID(sources.check());
  const auto admission = deps_.admission;
  TRY_VOID(require_regular_draft_chat(vault, input.chat_id,
                                      [admission](std::string_view id) { return admission->is_private_chat(id); }));
  const auto context = TRY(gather_draft_sources(vault, input, sources, count));

  const auto answer = TRY(workflow_generation(
      turn, {context.system_prompt, context.user_prompt, context.tool_results, client_reader(input.kind)},
      deps_.engine));
  auto citations = TRY(draft_citations(answer.answer, sources.citations(), context.source));

  da::AssistantDraftRecord record;
  record.id = vault::random_uuid_v4();
  record.kind = input.kind;
  record.session_id = input.session_id;
  record.source_note_version = context.note_version;
  record.recipient = input.recipient;
  record.document = document_from_body(answer.answer.blocks, context);
  record.citations = std::move(citations);
  record.created_at = vault::now_rfc3339();
  record.updated_at = record.created_at;
  record.provenance = workflow_provenance(turn, answer);

  TRY_VOID(sources.check());
  TRY_VOID(vault::assistant::save_assistant_draft(vault, record, sources.sources(), generation, admitted.stop));
  return record;
}

Result<std::pair<da::AssistantChatSummary, da::AssistantMessageView>> DraftingService::prepare_session(
    const da::PrepareSessionInput& input, const StreamCallback& chunk, const StreamCallback& step) const {
  TRY(domain::validate_uuid_id(input.client_id, "Client ID"));
  const auto admitted = TRY(deps_.admission->begin(input.request_id));
  vault::Vault& vault = *deps_.vault;
  const std::uint64_t generation = vault.close_generation();
  grounding::TurnSources sources(deps_.vault, admitted.stop);
  const WorkflowTurn turn{sources, input.request_id, std::nullopt, chunk, step};

  TRY_VOID(sources.check());
  const auto count = TRY(deps_.tokenizer());
  turn.send_step("Gathering the client's records");
  TRY_VOID(sources.check());
  auto context = TRY(gather_prepare_sources(vault, input.client_id, sources, count));
  turn.send_step(read_step(context));

  if (deps_.search && context.mentions_query) {
    turn.send_step("Searching recent mentions");
    const std::string source_id = TRY(sources.source_id());
    const std::size_t before = sources.citations().size();
    const dg::AssistantToolCall call{
        dg::SearchRecordsCall{*context.mentions_query, input.client_id, std::nullopt, std::nullopt, std::uint64_t{5}}};
    auto found = TRY(deps_.search->search_ordered("prepare_mentions", source_id, call, sources, true));
    if (sources.citations().size() > before) {
      context.include_recent_mentions(std::move(found));
      turn.send_step("Found related passages");
    }
  }

  auto answer = TRY(workflow_generation(
      turn, {std::string(kStaticSystemText), brief_prompt(context.headings), context.tool_results, false},
      deps_.engine));
  const auto citations = grounding::answer_citations(answer.answer, sources.citations());
  context.arrange_answer(answer.answer);
  TRY_VOID(validate_prepare(answer.answer, citations));

  da::AssistantMessageView message;
  message.id = vault::random_uuid_v4();
  message.chat_id = vault::random_uuid_v4();
  message.seq = 0;
  message.role = da::AssistantRole::Assistant;
  message.text = da::answer_text(answer.answer.blocks);
  message.citations = citations;
  message.workflow = "prepare";
  message.sources = sources.sources();
  message.created_at = vault::now_rfc3339();
  message.provenance = workflow_provenance(turn, answer);
  message.provenance->final_answer = answer.answer;

  const std::string title = "Session prep \u00B7 " + context.client_name;
  TRY_VOID(sources.check());
  TRY_VOID(vault::assistant::save_assistant_preparation(vault, message, title, input.client_id, context.fingerprint,
                                                        generation, admitted.stop));
  da::AssistantChatSummary summary{message.chat_id, title, false, 1, message.created_at, message.created_at};
  return std::pair{std::move(summary), std::move(message)};
}

}  // namespace talvorin::services::assistant::drafting
