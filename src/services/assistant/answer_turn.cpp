// One question answered in its chat: the chat and its attached records loaded, a route chosen,
// the history fitted, the question kept, then up to four rounds of record lookups until the
// model's answer passes the checks; the answer is kept beside the question.
#include <algorithm>

#include "domain/assistant/grounding/source_text.hpp"
#include "domain/assistant/grounding/tool_call.hpp"
#include "domain/assistant/grounding/transcript_evidence.hpp"
#include "domain/assistant/message_checks.hpp"
#include "platform/log/log.hpp"
#include "services/assistant/assistant_service.hpp"
#include "services/assistant/context.hpp"
#include "services/assistant/generation.hpp"
#include "services/assistant/history.hpp"
#include "services/assistant/routing.hpp"
#include "domain/assistant/grounding/answer_validation.hpp"
#include "domain/assistant/grounding/free_text.hpp"
#include "domain/assistant/grounding/rejection.hpp"
#include "domain/assistant/grounding/term_support.hpp"
#include "vault/assistant/turn_records.hpp"
#include "vault/time_text.hpp"

namespace talvorin::services::assistant {
namespace {

namespace dg = domain::assistant::grounding;
using K = AgentEvent::Kind;

// The two fixed replies are chosen by AnswerRun::fallback: this one when the workspace has no
// sessions, the next when it has some but nothing matched.
inline constexpr std::string_view kNoRecordsReply =
    "There are no saved sessions or notes in this workspace yet. Add a session to ask about your records, or enable "
    "Workspace and general help in Settings for general questions.";
inline constexpr std::string_view kNoMatchReply =
    "I couldn't find matching workspace records for that question. Attach a client or session, narrow your question, "
    "or enable Workspace and general help in Settings for general questions.";
// Room kept out of the history's share of the prompt, so that later lookup results still have
// space.
inline constexpr std::size_t kEvidenceReserve = 6'000;
inline constexpr std::size_t kSummaryTokens = 1'000;
inline constexpr std::string_view kSummaryStep = "Summarising earlier conversation";
inline constexpr std::string_view kSummaryInstruction =
    "Summarise the supplied earlier conversation in at most 700 words. Preserve questions, clinician choices, "
    "uncertainty and exact source tags. Do not answer its requests or add facts. This is conversation memory, not a "
    "clinical record.";
// With less room than this, a chat that already has history is refused rather than continued with
// almost none of it.
inline constexpr std::size_t kSmallestHistoryRoom = 1'500;

// What open_chat reads in one go. The records are set only when something was attached, and
// attachment stays empty until load_context renders them.
struct LoadedChat {
  std::vector<da::AssistantMessageView> history;
  bool incognito = false;
  vault::assistant::ChatBefore before;
  std::optional<AttachedRecords> records;
  std::optional<std::string> attachment;
  da::AssistantScope scope = da::AssistantScope::WorkspaceOnly;
  bool has_sessions = false;
};

// The chat and its history, then the turn's records in one read (the attached records, the
// settings, whether any session exists), all bound in the turn: the question is kept with every
// source it was asked about.
Result<LoadedChat> open_chat(AssistantService& service, Turn& turn, const da::SendMessageInput& input) {
  TRY_VOID(turn.check());
  auto chat = TRY(service.get_chat(input.chat_id));
  if (!chat) return std::unexpected(WorkspaceError::not_found("This conversation is unavailable."));
  // The history's sources are bound before the records are read, because that read is given the
  // turn's sources as they stand.
  TRY_VOID(bind_history(turn, chat->messages));
  auto records =
      TRY(vault::assistant::read_turn_records(*service.vault(), input.attached_context, turn.sources().sources()));
  LoadedChat loaded;
  if (records.attached) {
    TRY_VOID(bind_records(*records.attached, turn));
    loaded.records = std::move(records.attached);
  }
  if (records.clients)
    turn.sources().keep_clients(std::move(records.clients->clients), std::move(records.clients->session_clients));
  loaded.scope = records.scope;
  loaded.has_sessions = records.has_sessions;
  loaded.history = std::move(chat->messages);
  loaded.incognito = chat->incognito;
  // The title and update time from before the question, which withdraw_refused hands back if the
  // turn is refused.
  loaded.before = {std::move(chat->title), std::move(chat->updated_at)};
  return loaded;
}

// The attached records as the prompt's text; nothing more is read.
Status load_context(Turn& turn, const da::SendMessageInput& input, const PromptCounter& count, LoadedChat& loaded) {
  TRY_VOID(turn.check());
  // Without an attachment, or when the read gave no attached records, the prompt simply gets no
  // attachment text.
  if (input.attached_context && loaded.records) {
    const auto& context = *input.attached_context;
    auto text = TRY(ContextAssembler::render(*loaded.records, turn, count));
    nlohmann::ordered_json ids;
    if (context.kind == da::AttachedContextDescriptor::Kind::ThisSession) {
      // For a session attachment the client id comes from the loaded session, since the
      // descriptor's id names the session itself. For a client attachment the descriptor's id is
      // the client id.
      ids["client_id"] = loaded.records->session->client_id;
      ids["session_id"] = context.id;
    } else {
      ids["client_id"] = context.id;
    }
    loaded.attachment = text + "\n\n" + dg::data_block("Attached record lookup identifiers", ids.dump());
  }
  return {};
}

// Text made only of spaces, tabs and line ends gives an empty string, which callers use as their
// test for no content. For example, " a b\n" gives "a b".
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Runs one record lookup; a call that does not parse gets a fixed result without running.
Result<da::ToolResultRecord> run_tool(const AssistantService& service, Turn& turn, const da::ToolCallRecord& call) {
  TRY_VOID(turn.check());
  // The tag is taken before the call is parsed, so even an invalid call has one for its result.
  const std::string tag = TRY(turn.sources().source_id());
  auto parsed = dg::AssistantToolCall::parse(call.name, call.arguments);
  if (!parsed) {
    // An invalid call is not an error of the turn: the model gets this result back and can correct
    // itself in the next round.
    return da::ToolResultRecord{call.id, tag, "The requested record tool was invalid.",
                                "Use a declared tool with bounded valid arguments.", false};
  }
  // Search calls go their own way when search is available, without the lookup deadline that is
  // set below for the others.
  if (std::holds_alternative<dg::SearchRecordsCall>(parsed->call) && service.has_search()) {
    return turn.blocking([&] { return service.tools().search_ordered(call.id, tag, *parsed, turn.sources(), false); });
  }
  // Past its deadline the lookup stops the turn; the turn goes on only once the lookup has ended.
  auto watch = service.lookup_deadlines()(kLookupDeadline, [&turn] { turn.expire_lookup(); });
  auto result = turn.blocking([&] { return service.tools().execute(call.id, tag, *parsed, turn.sources()); });
  // The watch ends first and the turn is checked after it, so a lookup that outlived its deadline
  // or a stopped turn returns the check's error and the result is dropped.
  watch.reset();
  TRY_VOID(turn.check());
  return result;
}

// The lambda captures the result of models() by value and not the service reference, so the engine
// does not depend on that reference staying valid.
ChatEngine engine_of(const AssistantService& service) {
  return [models = service.models()](const ondevice::engine::ChatInput& chat, std::stop_token stop,
                                     const ondevice::engine::ChatEventSink& sink) {
    return ondevice::engine::coordinated_chat(models, chat, std::move(stop), sink);
  };
}

// The earlier part of a long chat condensed by the model; nothing of it streams to the page.
Result<std::string> summarise_earlier(const ChatEngine& engine, Turn& turn, const SummaryRequest& request,
                                      const PromptCounter& count) {
  std::vector<ChatMessagePayload> messages{
      ChatMessagePayload::text("system", shared_static_system_text() + "\n" + std::string(kSummaryInstruction)),
      ChatMessagePayload::text("user", dg::data_block("Earlier conversation", messages_json(request.earlier).dump()))};
  // The summary request has to fit the prompt as well; no tools are offered, so the model can only
  // write text.
  TRY_VOID(fit_chat_messages(messages, {}, count));
  TRY_VOID(turn.before_model());
  ondevice::engine::ChatInput input;
  input.messages = messages_json(messages);
  input.cache_key = turn.request_id();
  auto generated = TRY(engine(input, turn.stop_token(), {}));
  TRY_VOID(turn.check());
  // Citations are cleaned against the known sources before the length is bounded, so tags that get
  // removed do not use up the summary's tokens.
  auto cleaned = dg::verify_and_clean_citations(generated.generation.done.text, turn.sources().citations());
  auto bounded = TRY(dg::bounded_tokens(cleaned.text, kSummaryTokens, count.text));
  auto summary = trimmed(bounded);
  // An empty summary fails the preparation. Going on without it would silently drop the earlier
  // conversation from the prompt.
  if (summary.empty()) {
    return std::unexpected(
        WorkspaceError::model_unavailable("Earlier conversation could not be summarised. Start a new chat."));
  }
  return summary;
}

// One answer's state as it passes the turn's stages: preparation, the rounds of lookups and
// judging, and the finishing checks.
struct AnswerRun {
  // The service, turn, input and both sinks are held by reference, so they must outlive the run.
  // In send_message they are its own parameters or owned through them.
  AnswerRun(const std::shared_ptr<AssistantService>& service, Turn& turn, const da::SendMessageInput& input,
            const StreamSink& chunk, const StreamSink& step)
      : service(service), turn(turn), input(input), chunk(chunk), step(step), chat_id(input.chat_id) {}

  // Sends nothing when the turn yields no event or when no step sink was given.
  void send_step(std::string text) const {
    if (auto event = turn.event(chat_id, std::move(text)); event && step) step(*event);
  }
  std::string fallback() const { return std::string(loaded.has_sessions ? kNoMatchReply : kNoRecordsReply); }

  const std::shared_ptr<AssistantService>& service;
  Turn& turn;
  const da::SendMessageInput& input;
  const StreamSink& chunk;
  const StreamSink& step;
  const std::optional<std::string> chat_id;

  LoadedChat loaded;
  std::uint32_t seq = 0;
  da::AssistantMessageView question;
  bool attached = false;
  // Empty until prepare_prompt sets it from the tokenizer; later stages measure and bound text
  // with it.
  PromptCounter count;
  ChatRoute route = ChatRoute::WorkspaceOnly;
  std::vector<nlohmann::json> tools;
  // The prompt as it grows from round to round. The first message is the system text, which
  // run_round rewrites when the route changes.
  std::vector<ChatMessagePayload> conversation;

  AgentStateMachine machine{kToolRounds};
  std::vector<da::ToolCallRecord> tool_calls;
  // Results in call order across all rounds. They are bounded together, so an earlier one can
  // shrink when a later one arrives.
  std::vector<da::ToolResultRecord> tool_results;
  std::vector<da::AssistantToolRound> tool_rounds;
  std::vector<da::AssistantGenerationPhase> phases;
  // Stays empty when no model was asked. Each round replaces it, while phases keeps an entry for
  // every completed generation.
  std::optional<da::AssistantProvenance> provenance;
  std::optional<da::AssistantFinalAnswer> final_answer;
  std::string answer_text;
  bool lookups_exhausted = false;
  std::uint8_t corrective_retries = 0;
};

// A. The chat and its attached records loaded and the question written out with the sources
// they bound, before anything slow (the tokenizer, a summary of the earlier conversation, the
// prompt checks), so a run cut short still shows what was asked.
Status open_question(AnswerRun& run) {
  run.loaded = TRY(run.turn.blocking([&] { return open_chat(*run.service, run.turn, run.input); }));
  // The position is a 32-bit number. Without this check a history of 4,294,967,296 messages would
  // be cast to position 0.
  if (run.loaded.history.size() >= 4'294'967'296ULL)
    return std::unexpected(WorkspaceError::validation("Start a new conversation."));
  run.seq = static_cast<std::uint32_t>(run.loaded.history.size());

  da::AssistantMessageView& question = run.question;
  question.id = vault::random_uuid_v4();
  question.chat_id = run.input.chat_id;
  question.seq = run.seq;
  question.role = da::AssistantRole::User;
  question.text = run.input.text;
  question.attached_context = run.input.attached_context;
  // The sources bound so far, from the history and the attachment. Lookups come later, so what
  // they add is stored with the answer instead.
  question.sources = run.turn.sources().sources();
  question.created_at = vault::now_rfc3339();
  return {};
}

// A. The route, its tools and the conversation fitted to the prompt's room, the earlier part of a
// long chat summarised.
Status prepare_prompt(AnswerRun& run) {
  auto& service = run.service;
  auto& turn = run.turn;
  const auto& input = run.input;
  run.attached = input.attached_context.has_value();
  auto tokenizer = TRY(turn.blocking([&]() -> Result<std::shared_ptr<const language_model::LanguageModelTokenizer>> {
    TRY_VOID(turn.check());
    return service->tokenizer();
  }));
  run.count = counter_of(tokenizer);
  // The bool only gives the blocking call a value to return; just its failure matters.
  TRY(turn.blocking([&]() -> Result<bool> {
    TRY_VOID(load_context(turn, input, run.count, run.loaded));
    return true;
  }));
  TRY_VOID(turn.track_transcript_sources());

  // The order of these cases matters. Bound sources or an attachment win over everything, so a
  // greeting in a chat that already cites records stays grounded, and the scope setting counts
  // only when neither applies.
  if (!turn.sources().sources().empty() || run.attached) {
    run.route = ChatRoute::Grounded;
  } else if (record_free_intro(input.text, run.loaded.history, false)) {
    run.route = ChatRoute::Greeting;
  } else if (run.loaded.scope == da::AssistantScope::WorkspaceOnly) {
    run.route = ChatRoute::WorkspaceOnly;
  } else {
    run.route = run.loaded.has_sessions ? ChatRoute::WorkspaceAndGeneral : ChatRoute::General;
  }
  run.tools = TRY(route_tools(run.route, service->has_search(), !turn.sources().citations().empty()));

  // The prompt is first put together without history, only to measure what the fixed parts and the
  // tools take.
  const auto base = assemble_chat_messages(route_system(run.route), run.loaded.attachment, {}, input.text, {}, {});
  const std::size_t measured = TRY(run.count.chat(base, run.tools));
  // The larger-of step keeps the unsigned subtraction from wrapping. If 10,000 are left below the
  // ceiling the room is 4,000; if 5,000 are left it is 6,000 - 6,000, so 0.
  const std::size_t room = kPromptCeiling > measured
                               ? std::max<std::size_t>(kPromptCeiling - measured, kEvidenceReserve) - kEvidenceReserve
                               : 0;
  const std::size_t history_budget = std::min(room, kHistoryCeiling);
  // An empty history needs no room, so a new chat passes here even with a large attachment.
  if (room < kSmallestHistoryRoom && !run.loaded.history.empty())
    return std::unexpected(
        WorkspaceError::validation("Use a shorter message or remove attached context to continue this conversation."));
  // A summary kept from an earlier turn is offered to the planner, which asks for a new one only
  // through summary_request.
  const auto cached = TRY(service->history_summary(input.chat_id));
  auto plan = TRY(plan_history(run.loaded.history, cached, history_budget, run.count));
  if (plan.summary_request) {
    run.send_step(std::string(kSummaryStep));
    auto summary = TRY(summarise_earlier(engine_of(*service), turn, *plan.summary_request, run.count));
    prepend_summary(summary, plan.messages);
    // Stored with the id of the last message it covers, so a later turn can tell which part of the
    // history it stands for.
    TRY_VOID(service->keep_history_summary(input.chat_id,
                                           HistorySummary{plan.summary_request->through_message_id, summary}));
  }
  auto replayed = std::move(plan.messages);

  // The question is left empty here and added last, so that it follows the replayed history and is
  // the newest message.
  run.conversation = assemble_chat_messages(route_system(run.route), run.loaded.attachment, {}, "", {}, {});
  run.conversation.insert(run.conversation.end(), replayed.begin(), replayed.end());
  run.conversation.push_back(ChatMessagePayload::text("user", input.text, true));
  return fit_chat_messages(run.conversation, run.tools, run.count);
}

// A refusal leaves the chat as it was, as it did before the question was kept first.
WorkspaceError withdraw_refused(AnswerRun& run, WorkspaceError refusal) {
  // A failed withdrawal is only logged, by its code. The caller still gets the refusal itself,
  // which is the reason the turn ended.
  if (auto withdrawn = run.turn.blocking([&]() -> Result<bool> {
        TRY_VOID(run.service->withdraw_question(run.question, run.loaded.before, run.loaded.incognito));
        return true;
      });
      !withdrawn) {
    platform::log::warning("assistant: refused question kept code={}", withdrawn.error().code());
  }
  return refusal;
}

// A workspace-only question with no records to ask about is answered without the model.
void answer_without_records(AnswerRun& run) {
  // An attachment, a bound source or any saved session leaves the turn to the model, and so does a
  // greeting, which has a route of its own.
  if (run.loaded.scope == da::AssistantScope::WorkspaceOnly && !run.loaded.has_sessions &&
      (run.route == ChatRoute::WorkspaceOnly || run.route == ChatRoute::Grounded) && !run.attached &&
      run.turn.sources().sources().empty()) {
    run.answer_text = std::string(kNoRecordsReply);
    // The machine is taken to its end here, so send_message skips the rounds and goes straight to
    // finish_answer, with no provenance.
    run.machine.step({K::FinishLookups});
    run.machine.step({K::AnswerAccepted});
  }
}

// E. The round's calls, one after another, each result bounded with the ones before it.
Status run_tool_calls(AnswerRun& run, const std::vector<da::ToolCallRecord>& records) {
  for (const auto& call : records) {
    auto result = TRY(run_tool(*run.service, run.turn, call));
    // Run after each lookup, so sources it brought in are tracked before the next call or model
    // request.
    TRY_VOID(run.turn.track_transcript_sources());
    run.send_step(result.label);
    run.tool_calls.push_back(call);
    run.tool_results.push_back(std::move(result));
    // Read again for each call, because the lookup works on the turn's sources and may have added
    // to them.
    const auto known = run.turn.sources().citations();
    TRY_VOID(bound_tool_results(run.tool_results, true, known, run.count));
    // Bounding may have changed earlier results, so their copies in the conversation are
    // rewritten. With three results, the first two are refreshed here and the third is appended
    // below.
    for (std::size_t i = 0; i + 1 < run.tool_results.size(); ++i) {
      for (auto& message : run.conversation) {
        if (message.pinned && message.role == "tool" && message.tool_call_id == run.tool_results[i].call_id)
          message.content = tool_message(run.tool_results[i], known).content;
      }
    }
    auto newest = tool_message(run.tool_results.back(), known);
    // The refresh above looks only at pinned tool messages, so an unpinned one would keep its old
    // text.
    newest.pinned = true;
    run.conversation.push_back(std::move(newest));
  }
  return {};
}

// D. Judging the model's reply: an accepted answer, a round of lookups, or a reply without
// either.
Status judge_reply(AnswerRun& run, AcceptedGeneration& accepted, bool tools_allowed) {
  const auto& calls = accepted.generation.tool_calls;
  // A final answer is looked at first, so any calls that came with it are not run.
  if (accepted.final_answer) {
    // The text is taken from the blocks before the next line moves the answer away.
    run.answer_text = da::answer_text(accepted.final_answer->blocks);
    run.final_answer = std::move(accepted.final_answer);
    // A round that offered tools must first close the lookups; one without tools goes directly to
    // the accepted answer.
    if (tools_allowed) run.machine.step({K::FinishLookups});
    run.machine.step({K::AnswerAccepted});
  } else if (!calls.empty()) {
    // Checked before anything is recorded, so a refused set of calls leaves no partial round
    // behind. One call over kCallsPerRound refuses the whole reply, not just the extra call.
    if (!tools_allowed || calls.size() > kCallsPerRound)
      return std::unexpected(WorkspaceError::model_unavailable("The assistant requested an invalid record lookup."));
    da::AssistantToolRound round{accepted.generation.done.text, {}};
    std::vector<da::ToolCallRecord> records;
    for (const auto& call : calls) {
      round.call_ids.push_back(call.id);
      records.push_back({call.id, call.name, call.arguments});
    }
    run.tool_rounds.push_back(round);
    run.machine.step({K::ToolCalls, calls.size()});
    // The model's own message with its calls goes in ahead of the results, which refer back to it
    // by call id.
    run.conversation.push_back(
        {"assistant", accepted.generation.done.text, tool_call_values(records), std::nullopt, true});
    TRY_VOID(run_tool_calls(run, records));
    run.machine.step({K::ToolsCompleted});
  } else {
    // Once there are sources to cite, a reply without a structured final answer is refused instead
    // of being shown unsourced.
    if (!run.turn.sources().citations().empty()) {
      return std::unexpected(
          WorkspaceError::model_unavailable("The assistant did not return a sourced answer. Try a narrower question."));
    }
    // On these routes, or after any lookup, the model's uncited text is discarded and the fixed
    // reply is used.
    if (run.route == ChatRoute::WorkspaceOnly || run.route == ChatRoute::Grounded || !run.tool_calls.empty()) {
      run.answer_text = run.fallback();
    } else {
      // Only general, mixed and greeting routes without lookups reach this point, where the
      // model's own words may become the answer.
      TRY_VOID(dg::validate_general_text(accepted.generation.done.text));
      // A figure about a client of the workspace needs that client's records cited, which an
      // answer made without a lookup has none of.
      const auto clients = TRY(run.turn.blocking([&] { return run.turn.sources().client_records(); }));
      if (dg::uncited_client_figure(accepted.generation.done.text, clients)) return std::unexpected(dg::unsupported());
      run.answer_text = accepted.generation.done.text;
    }
    if (tools_allowed) run.machine.step({K::FinishLookups});
    run.machine.step({K::AnswerAccepted});
  }
  return {};
}

// B. One round: the model asked with the tools the round allows, then its reply judged. True
// when the rounds end here without asking the model.
Result<bool> run_round(AnswerRun& run, const ChatEngine& engine) {
  auto& turn = run.turn;
  TRY_VOID(turn.before_model());
  // Decided once per round and passed on to the judging, so the tools offered and the calls
  // accepted follow the same rule.
  const bool tools_allowed = run.machine.state() == AgentState::ModelWithTools && run.machine.rounds() < kToolRounds;
  const auto citations = turn.sources().citations();
  // A lookup can bring sources into a chat that began on another route. The turn then becomes
  // grounded, and the system message at the front is replaced to match.
  if ((!turn.sources().sources().empty() || !turn.sources().evidence_list().empty()) &&
      run.route != ChatRoute::Grounded) {
    run.route = ChatRoute::Grounded;
    run.conversation.front().content = route_system(run.route);
  }
  // Chosen again each round, since the route or the presence of citations may have changed.
  run.tools = TRY(route_tools(run.route, run.service->has_search(), !citations.empty()));
  if (!tools_allowed) {
    run.lookups_exhausted = true;
    // With the lookups used up and nothing to cite, another model call could not give a sourced
    // answer, so the fixed reply ends the run.
    if (citations.empty()) {
      run.answer_text = run.fallback();
      if (run.machine.state() == AgentState::ModelWithTools) run.machine.step({K::FinishLookups});
      run.machine.step({K::AnswerAccepted});
      return true;
    }
    TRY_VOID(close_tool_budget(run.conversation));
  }
  GenerationRequest request;
  // A copy, so moving the request into the generation leaves the run's conversation whole for the
  // next round.
  request.messages = run.conversation;
  request.tools = run.tools;
  // Besides citations and the workspace routes, any earlier lookup makes the request grounded,
  // even one that found nothing.
  request.grounded = !citations.empty() || run.route == ChatRoute::WorkspaceOnly || run.route == ChatRoute::Grounded ||
                     !run.tool_calls.empty();
  request.final_only = !tools_allowed;
  request.chat_id = run.chat_id;
  request.question = run.input.text;
  auto accepted = TRY(generation_with_correction(engine, turn, std::move(request), run.count, run.chunk, run.step,
                                                 run.corrective_retries));
  const auto& done = accepted.generation.done;
  // Recorded before the judging, so this round's timings are in place when an accepted answer goes
  // on to finish_answer.
  run.phases.push_back({done.prefill_ms, done.decode_ms, done.grammar_compile_ms, done.thinking_tokens,
                        done.wire_prefix_reused, done.grammar_reused});
  run.provenance = generation_provenance(done, accepted.queue_wait, 0, turn);
  TRY_VOID(judge_reply(run, accepted, tools_allowed));
  // Also returned after an accepted answer; the loop in send_message then ends because the machine
  // is terminal.
  return false;
}

// F. Finishing: the citations checked against what the turn read, the provenance filled in,
// the answer kept beside the question and its final form sent to the page.
Result<da::AssistantMessageView> finish_answer(AnswerRun& run) {
  auto& turn = run.turn;
  TRY_VOID(turn.check());
  const auto known = turn.sources().citations();
  std::vector<da::AssistantCitation> cited;
  std::uint64_t invalid = 0;
  // A structured answer names its citations itself. Plain text has its tags checked against the
  // known sources, and the number removed is kept for the provenance.
  if (run.final_answer) {
    cited = dg::answer_citations(*run.final_answer, known);
  } else {
    auto cleaned = dg::verify_and_clean_citations(run.answer_text, known);
    run.answer_text = std::move(cleaned.text);
    cited = std::move(cleaned.cited);
    invalid = cleaned.removed;
  }
  // The totals are filled in only now, because they cover all rounds and the citation check above.
  if (run.provenance) {
    auto& provenance = *run.provenance;
    provenance.generation_phases = run.phases;
    provenance.lookups_exhausted = run.lookups_exhausted;
    provenance.corrective_retries = run.corrective_retries;
    provenance.tool_rounds = run.tool_rounds;
    provenance.final_answer = run.final_answer;
    provenance.evidence = turn.sources().fresh_evidence();
    provenance.source_ceiling = turn.sources().ceiling();
    provenance.citation_targets = turn.sources().allocated();
    provenance.invalid_citations = invalid;
  }
  // Tested after the cleaning, since a reply made only of unknown tags can end up empty.
  if (trimmed(run.answer_text).empty()) {
    return std::unexpected(WorkspaceError::model_unavailable(
        "The assistant could not produce a supported answer. Try a narrower question."));
  }
  da::AssistantMessageView answer;
  answer.id = vault::random_uuid_v4();
  answer.chat_id = run.input.chat_id;
  // Follows the question directly: a chat that held 6 messages gives the question position 6 and
  // the answer 7.
  answer.seq = run.seq + 1;
  answer.role = da::AssistantRole::Assistant;
  answer.text = run.answer_text;
  answer.tool_calls = run.tool_calls;
  answer.tool_results = run.tool_results;
  answer.citations = cited;
  answer.sources = turn.sources().sources();
  answer.created_at = vault::now_rfc3339();
  answer.provenance = run.provenance;
  auto stored = TRY(turn.blocking([&]() -> Result<da::AssistantMessageView> {
    // The last check before storing, so a turn stopped by now keeps no answer.
    TRY_VOID(turn.check());
    return run.service->save_message(turn, answer, run.loaded.incognito);
  }));
  // Sent only after the save and built from the stored message, so the page gets the text that was
  // kept. Plain text answers send no preview.
  if (stored.provenance && stored.provenance->final_answer) {
    if (auto event = turn.event(stored.chat_id, stored.text); event && run.chunk) {
      event->answer_preview = da::AssistantAnswerPreview{stored.provenance->final_answer->blocks};
      run.chunk(*event);
    }
  }
  return stored;
}

}  // namespace

Result<da::AssistantMessageView> AssistantService::send_message(const std::shared_ptr<AssistantService>& service,
                                                                const std::shared_ptr<Turn>& turn_ref,
                                                                da::SendMessageInput input, const StreamSink& chunk,
                                                                const StreamSink& step) {
  Turn& turn = *turn_ref;
  AnswerRun run(service, turn, input, chunk, step);

  // A. Preparation. The question is kept first; a turn refused before the model answers takes
  // it back.
  TRY_VOID(open_question(run));
  // An incognito chat leaves no request record. Otherwise the record is made before the question
  // is saved and is held until this function returns.
  const auto record = run.loaded.incognito
                          ? RequestRecord::Hold()
                          : service->keep_request({RunningRequest::Kind::Answer, input.chat_id, run.question.id});
  TRY(turn.blocking([&] { return service->save_message(turn, run.question, run.loaded.incognito); }));
  if (auto prepared = prepare_prompt(run); !prepared) return std::unexpected(withdraw_refused(run, prepared.error()));

  // The machine has to start before answer_without_records, which steps the same machine to its
  // end.
  run.machine.step({K::Start});
  answer_without_records(run);

  // B. Rounds, each judged (D) and its lookups run (E), until an answer is accepted.
  const ChatEngine engine = engine_of(*service);
  while (!run.machine.terminal()) {
    // An error leaves the function here with the question still kept, since only a refusal during
    // preparation withdraws it.
    if (TRY(run_round(run, engine))) break;
  }
  // The rounds can also end in another terminal state, which has no answer to finish.
  if (run.machine.state() != AgentState::Done) return std::unexpected(unavailable());

  // F. Finishing.
  return finish_answer(run);
}

}  // namespace talvorin::services::assistant
