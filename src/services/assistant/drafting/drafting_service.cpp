/*
 * Takes both document requests through one course: check the input, take a turn, gather records,
 * generate an answer, store it. The work sits in a lambda given to own_turn, so a failed TRY
 * inside it ends only that lambda, and checked_end then weighs the outcome against the turn's own
 * state. Tokenizer, gathering and saving go through turn->blocking, each opening with a fresh
 * turn->check. The turn's sources fill up during gathering and are read again for the prompt, the
 * citations and the save, so gathering must come first.
 */
#include "services/assistant/drafting/drafting_service.hpp"

#include "core/base/try.hpp"
#include "domain/errors/assistant_error.hpp"
#include "domain/identifier.hpp"
#include "services/assistant/drafting/draft_operations.hpp"
#include "services/assistant/drafting/draft_workflow.hpp"
#include "services/assistant/drafting/prepare_workflow.hpp"
#include "services/assistant/routing.hpp"
#include "domain/assistant/grounding/answer_validation.hpp"
#include "vault/assistant/briefs.hpp"
#include "vault/assistant/drafts.hpp"
#include "vault/time_text.hpp"

namespace talvorin::services::assistant::drafting {
namespace {

namespace dg = domain::assistant::grounding;

Result<PromptCounter> prompt_counter(AssistantService& assistant) { return counter_of(TRY(assistant.tokenizer())); }

// A request stopped or locked out by its end answers that, whatever its work returned: a stop
// that came after the result was stored still reads as a stop.
template <class T>
Result<T> checked_end(const Turn& turn, Result<T> result) {
  TRY_VOID(turn.check());
  return result;
}

}  // namespace

// The lambda holds its own shared_ptr, so the coordinator lives as long as any copy of the
// returned engine.
ChatEngine coordinator_engine(std::shared_ptr<ondevice::engine::ModelCoordinator> models) {
  return [models](const ondevice::engine::ChatInput& input, std::stop_token stop,
                  const ondevice::engine::ChatEventSink& sink) {
    return ondevice::engine::coordinated_chat(models, input, std::move(stop), sink);
  };
}

Result<da::AssistantDraftRecord> DraftingService::generate_draft(const da::GenerateDraftInput& input,
                                                                 const StreamCallback& chunk,
                                                                 const StreamCallback& step) const {
  // Checked before begin, so bad input never takes up the request slot.
  TRY_VOID(input.validate());
  const auto& assistant = deps_.assistant;
  auto turn = TRY(assistant->begin(input.request_id));
  auto drafted = AssistantService::own_turn(assistant, turn, [&]() -> Result<da::AssistantDraftRecord> {
    vault::Vault& vault = *assistant->vault();
    grounding::TurnSources& sources = turn->sources();
    const WorkflowTurn workflow{*turn, input.chat_id, chunk, step};
    // Kept in a named local so that it lasts until the lambda returns; a temporary would be gone
    // at the end of this line.
    const auto running = assistant->keep_request({RunningRequest::Kind::Draft, {}, {}});

    const auto count = TRY(turn->blocking([&]() -> Result<PromptCounter> {
      TRY_VOID(turn->check());
      return prompt_counter(*assistant);
    }));
    // The chat is checked before any source is gathered, so a refused chat costs no record reads.
    // Only count.text is needed here, while the whole counter goes to the generation.
    auto context = TRY(turn->blocking([&]() -> Result<DraftContext> {
      TRY_VOID(turn->check());
      TRY_VOID(require_regular_draft_chat(vault, input.chat_id, [&](std::string_view id) {
        const auto held = assistant->private_chats().contains(id);
        return held && *held;
      }));
      return gather_draft_sources(vault, input, sources, count.text);
    }));

    const auto answer = TRY(workflow_generation(
        workflow, {context.system_prompt, context.user_prompt, context.tool_results, client_reader(input.kind)},
        deps_.engine, count));
    // Worked out before the record is built, so an answer whose citations fail here is never
    // stored.
    auto citations = TRY(draft_citations(answer.answer, sources.citations(), context.source));

    da::AssistantDraftRecord record;
    record.id = vault::random_uuid_v4();
    record.kind = input.kind;
    record.session_id = input.session_id;
    record.source_note_version = context.note_version;
    record.recipient = input.recipient;
    // The blocks are read, not moved, because workflow_provenance below still copies the whole
    // answer.
    record.document = document_from_body(answer.answer.blocks, context);
    record.citations = std::move(citations);
    record.created_at = vault::now_rfc3339();
    record.updated_at = record.created_at;
    record.provenance = workflow_provenance(workflow, answer);

    // The check refuses a turn stopped during generation before the save starts, and the stop
    // token goes along for a stop that comes later.
    TRY_VOID(turn->blocking([&]() -> Status {
      TRY_VOID(turn->check());
      return vault::assistant::save_assistant_draft(vault, record, sources.sources(), turn->close_generation(),
                                                    turn->stop_token());
    }));
    return record;
  });
  return checked_end(*turn, std::move(drafted));
}

Result<std::pair<da::AssistantChatSummary, da::AssistantMessageView>> DraftingService::prepare_session(
    const da::PrepareSessionInput& input, const StreamCallback& chunk, const StreamCallback& step) const {
  TRY(domain::validate_uuid_id(input.client_id, "Client ID"));
  const auto& assistant = deps_.assistant;
  auto turn = TRY(assistant->begin(input.request_id));
  using Prepared = std::pair<da::AssistantChatSummary, da::AssistantMessageView>;
  auto prepared = AssistantService::own_turn(assistant, turn, [&]() -> Result<Prepared> {
    vault::Vault& vault = *assistant->vault();
    grounding::TurnSources& sources = turn->sources();
    // The brief's chat does not exist yet: its events carry none.
    const WorkflowTurn workflow{*turn, std::nullopt, chunk, step};
    const auto running = assistant->keep_request({RunningRequest::Kind::Brief, {}, {}});

    const auto count = TRY(turn->blocking([&]() -> Result<PromptCounter> {
      TRY_VOID(turn->check());
      return prompt_counter(*assistant);
    }));
    workflow.send_step("Gathering the client's records");
    auto context = TRY(turn->blocking([&]() -> Result<PrepareContext> {
      TRY_VOID(turn->check());
      return gather_prepare_sources(vault, input.client_id, sources, count.text);
    }));
    workflow.send_step(read_step(context));

    // The search is extra: without a search service or a themed section the brief is made from the
    // note alone. Once started, though, a search that fails ends the request.
    if (assistant->has_search() && context.mentions_query) {
      workflow.send_step("Searching recent mentions");
      const std::string source_id = TRY(sources.source_id());
      // Counted after the source id is taken and before the search, so growth comes from the
      // search itself. With 4 citations before and 4 after, nothing new was found: the result is
      // left out and the prompt offers no "Recent mentions" heading.
      const std::size_t before = sources.citations().size();
      const dg::AssistantToolCall call{dg::SearchRecordsCall{*context.mentions_query, input.client_id, std::nullopt,
                                                             std::nullopt, std::uint64_t{5}}};
      auto found = TRY(assistant->tools().search_ordered("prepare_mentions", source_id, call, sources, true));
      if (sources.citations().size() > before) {
        context.include_recent_mentions(std::move(found));
        workflow.send_step("Found related passages");
      }
    }

    auto answer = TRY(workflow_generation(
        workflow, {shared_static_system_text(), brief_prompt(context.headings), context.tool_results, false},
        deps_.engine, count));
    const auto citations = dg::answer_citations(answer.answer, sources.citations());
    // Arranging comes first because it moves the blocks into heading order; the word limit is then
    // checked on the same text that is stored below.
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
    // Taken after arranging, so the provenance holds the answer with its headings and final order.
    message.provenance = workflow_provenance(workflow, answer);

    const std::string title = "Session prep \u00B7 " + context.client_name;
    TRY_VOID(turn->blocking([&]() -> Status {
      TRY_VOID(turn->check());
      // The fingerprint is the one taken before the records were read, not a new one made at save
      // time.
      return vault::assistant::save_assistant_preparation(vault, message, title, input.client_id, context.fingerprint,
                                                          turn->close_generation(), turn->stop_token());
    }));
    // Built before the message is moved into the pair, since it copies the chat id and time from
    // it.
    da::AssistantChatSummary summary{message.chat_id, title, false, 1, message.created_at, message.created_at};
    return Prepared{std::move(summary), std::move(message)};
  });
  return checked_end(*turn, std::move(prepared));
}

}  // namespace talvorin::services::assistant::drafting
