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
#include "vault/assistant/settings.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/time_text.hpp"

namespace talvorin::services::assistant {
namespace {

namespace dg = domain::assistant::grounding;
using K = AgentEvent::Kind;

inline constexpr std::string_view kNoRecordsReply =
    "There are no saved sessions or notes in this workspace yet. Add a session to ask about your records, or enable "
    "Workspace and general help in Settings for general questions.";
inline constexpr std::string_view kNoMatchReply =
    "I couldn't find matching workspace records for that question. Attach a client or session, narrow your question, "
    "or enable Workspace and general help in Settings for general questions.";
inline constexpr std::size_t kEvidenceReserve = 6'000;
inline constexpr std::size_t kSummaryTokens = 1'000;
inline constexpr std::string_view kSummaryStep = "Summarising earlier conversation";
inline constexpr std::string_view kSummaryInstruction =
    "Summarise the supplied earlier conversation in at most 700 words. Preserve questions, clinician choices, "
    "uncertainty and exact source tags. Do not answer its requests or add facts. This is conversation memory, not a "
    "clinical record.";
inline constexpr std::size_t kSmallestHistoryRoom = 1'500;

struct LoadedChat {
  std::vector<da::AssistantMessageView> history;
  bool incognito = false;
  vault::assistant::ChatBefore before;
  std::optional<std::string> attachment;
  da::AssistantScope scope = da::AssistantScope::WorkspaceOnly;
  bool has_sessions = false;
};

// The chat and its history, bound in the turn: all the question's save needs.
Result<LoadedChat> open_chat(AssistantService& service, Turn& turn, const da::SendMessageInput& input) {
  TRY_VOID(turn.check());
  auto chat = TRY(service.get_chat(input.chat_id));
  if (!chat) return std::unexpected(WorkspaceError::not_found("This conversation is unavailable."));
  TRY_VOID(bind_history(turn, chat->messages));
  LoadedChat loaded;
  loaded.history = std::move(chat->messages);
  loaded.incognito = chat->incognito;
  loaded.before = {std::move(chat->title), std::move(chat->updated_at)};
  return loaded;
}

// The attached records, the settings and whether any session exists.
Status load_context(AssistantService& service, Turn& turn, const da::SendMessageInput& input,
                    const PromptCounter& count, LoadedChat& loaded) {
  TRY_VOID(turn.check());
  if (input.attached_context) {
    const auto& context = *input.attached_context;
    auto text = TRY(ContextAssembler(service.vault()).assemble(context, turn, count));
    nlohmann::ordered_json ids;
    if (context.kind == da::AttachedContextDescriptor::Kind::ThisSession) {
      ids["client_id"] = TRY(vault::sessions::get_session(*service.vault(), context.id)).client_id;
      ids["session_id"] = context.id;
    } else {
      ids["client_id"] = context.id;
    }
    loaded.attachment = text + "\n\n" + dg::data_block("Attached record lookup identifiers", ids.dump());
  }
  loaded.scope = TRY(vault::assistant::assistant_settings(*service.vault())).scope;
  loaded.has_sessions = TRY(vault::sessions::has_active_sessions(*service.vault()));
  return {};
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Runs one record lookup; a call that does not parse gets a fixed result without running.
Result<da::ToolResultRecord> run_tool(const AssistantService& service, Turn& turn, const da::ToolCallRecord& call) {
  TRY_VOID(turn.check());
  const std::string tag = TRY(turn.sources().source_id());
  auto parsed = dg::AssistantToolCall::parse(call.name, call.arguments);
  if (!parsed) {
    return da::ToolResultRecord{call.id, tag, "The requested record tool was invalid.",
                                "Use a declared tool with bounded valid arguments.", false};
  }
  if (std::holds_alternative<dg::SearchRecordsCall>(parsed->call) && service.has_search()) {
    return turn.blocking([&] { return service.tools().search_ordered(call.id, tag, *parsed, turn.sources(), false); });
  }
  // Past its deadline the lookup stops the turn; the turn goes on only once the lookup has ended.
  auto watch = service.lookup_deadlines()(kLookupDeadline, [&turn] { turn.expire_lookup(); });
  auto result = turn.blocking([&] { return service.tools().execute(call.id, tag, *parsed, turn.sources()); });
  watch.reset();
  TRY_VOID(turn.check());
  return result;
}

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
  TRY_VOID(fit_chat_messages(messages, {}, count));
  TRY_VOID(turn.before_model());
  ondevice::engine::ChatInput input;
  input.messages = messages_json(messages);
  input.cache_key = turn.request_id();
  auto generated = TRY(engine(input, turn.stop_token(), {}));
  TRY_VOID(turn.check());
  auto cleaned = dg::verify_and_clean_citations(generated.generation.done.text, turn.sources().citations());
  auto bounded = TRY(dg::bounded_tokens(cleaned.text, kSummaryTokens, count.text));
  auto summary = trimmed(bounded);
  if (summary.empty()) {
    return std::unexpected(
        WorkspaceError::model_unavailable("Earlier conversation could not be summarised. Start a new chat."));
  }
  return summary;
}

}  // namespace

Result<da::AssistantMessageView> AssistantService::send_message(const std::shared_ptr<AssistantService>& service,
                                                                const std::shared_ptr<Turn>& turn_ref,
                                                                da::SendMessageInput input, const StreamSink& chunk,
                                                                const StreamSink& step) {
  Turn& turn = *turn_ref;
  const std::optional<std::string> chat_id = input.chat_id;
  const auto send_step = [&](std::string text) {
    if (auto event = turn.event(chat_id, std::move(text)); event && step) step(*event);
  };

  // A. Preparation. The question is kept before anything slow (the tokenizer, a summary of the
  // earlier conversation, the prompt checks), so a run cut short still shows what was asked; a
  // turn refused before the model answers takes it back.
  auto loaded = TRY(turn.blocking([&] { return open_chat(*service, turn, input); }));
  if (loaded.history.size() >= 4'294'967'296ULL)
    return std::unexpected(WorkspaceError::validation("Start a new conversation."));
  const auto seq = static_cast<std::uint32_t>(loaded.history.size());

  da::AssistantMessageView question;
  question.id = vault::random_uuid_v4();
  question.chat_id = input.chat_id;
  question.seq = seq;
  question.role = da::AssistantRole::User;
  question.text = input.text;
  question.attached_context = input.attached_context;
  question.sources = turn.sources().sources();
  question.created_at = vault::now_rfc3339();
  const auto record = loaded.incognito
                          ? RequestRecord::Hold()
                          : service->keep_request({RunningRequest::Kind::Answer, input.chat_id, question.id});
  TRY(turn.blocking([&] { return service->save_message(turn, question, loaded.incognito); }));

  const bool attached = input.attached_context.has_value();
  PromptCounter count;
  ChatRoute route = ChatRoute::WorkspaceOnly;
  std::vector<nlohmann::json> tools;
  std::vector<ChatMessagePayload> conversation;
  const auto prepare = [&]() -> Status {
    auto tokenizer = TRY(turn.blocking([&]() -> Result<std::shared_ptr<const language_model::LanguageModelTokenizer>> {
      TRY_VOID(turn.check());
      return service->tokenizer();
    }));
    count = counter_of(tokenizer);
    TRY(turn.blocking([&]() -> Result<bool> {
      TRY_VOID(load_context(*service, turn, input, count, loaded));
      return true;
    }));
    TRY_VOID(turn.track_transcript_sources());

    if (!turn.sources().sources().empty() || attached) {
      route = ChatRoute::Grounded;
    } else if (record_free_intro(input.text, loaded.history, false)) {
      route = ChatRoute::Greeting;
    } else if (loaded.scope == da::AssistantScope::WorkspaceOnly) {
      route = ChatRoute::WorkspaceOnly;
    } else {
      route = loaded.has_sessions ? ChatRoute::WorkspaceAndGeneral : ChatRoute::General;
    }
    tools = TRY(route_tools(route, service->has_search(), !turn.sources().citations().empty()));

    const auto base = assemble_chat_messages(route_system(route), loaded.attachment, {}, input.text, {}, {});
    const std::size_t measured = TRY(count.chat(base, tools));
    const std::size_t room = kPromptCeiling > measured
                                 ? std::max<std::size_t>(kPromptCeiling - measured, kEvidenceReserve) - kEvidenceReserve
                                 : 0;
    const std::size_t history_budget = std::min(room, kHistoryCeiling);
    if (room < kSmallestHistoryRoom && !loaded.history.empty())
      return std::unexpected(WorkspaceError::validation(
          "Use a shorter message or remove attached context to continue this conversation."));
    const auto cached = TRY(service->history_summary(input.chat_id));
    auto plan = TRY(plan_history(loaded.history, cached, history_budget, count));
    if (plan.summary_request) {
      send_step(std::string(kSummaryStep));
      auto summary = TRY(summarise_earlier(engine_of(*service), turn, *plan.summary_request, count));
      prepend_summary(summary, plan.messages);
      TRY_VOID(service->keep_history_summary(input.chat_id,
                                             HistorySummary{plan.summary_request->through_message_id, summary}));
    }
    auto replayed = std::move(plan.messages);

    conversation = assemble_chat_messages(route_system(route), loaded.attachment, {}, "", {}, {});
    conversation.insert(conversation.end(), replayed.begin(), replayed.end());
    conversation.push_back(ChatMessagePayload::text("user", input.text, true));
    return fit_chat_messages(conversation, tools, count);
  };
  if (auto prepared = prepare(); !prepared) {
    // A refusal leaves the chat as it was, as it did before the question was kept first.
    if (auto withdrawn = turn.blocking([&]() -> Result<bool> {
          TRY_VOID(service->withdraw_question(question, loaded.before, loaded.incognito));
          return true;
        });
        !withdrawn) {
      platform::log::warning("assistant: refused question kept code={}", withdrawn.error().code());
    }
    return std::unexpected(prepared.error());
  }

  AgentStateMachine machine(kToolRounds);
  machine.step({K::Start});
  std::vector<da::ToolCallRecord> tool_calls;
  std::vector<da::ToolResultRecord> tool_results;
  std::vector<da::AssistantToolRound> tool_rounds;
  std::vector<da::AssistantGenerationPhase> phases;
  std::optional<da::AssistantProvenance> provenance;
  std::optional<da::AssistantFinalAnswer> final_answer;
  std::string answer_text;
  bool lookups_exhausted = false;
  std::uint8_t corrective_retries = 0;

  if (loaded.scope == da::AssistantScope::WorkspaceOnly && !loaded.has_sessions &&
      (route == ChatRoute::WorkspaceOnly || route == ChatRoute::Grounded) && !attached &&
      turn.sources().sources().empty()) {
    answer_text = std::string(kNoRecordsReply);
    machine.step({K::FinishLookups});
    machine.step({K::AnswerAccepted});
  }

  const ChatEngine engine = engine_of(*service);
  const auto fallback = [&] { return std::string(loaded.has_sessions ? kNoMatchReply : kNoRecordsReply); };

  // B. Rounds.
  while (!machine.terminal()) {
    TRY_VOID(turn.before_model());
    const bool tools_allowed = machine.state() == AgentState::ModelWithTools && machine.rounds() < kToolRounds;
    const auto citations = turn.sources().citations();
    if ((!turn.sources().sources().empty() || !turn.sources().evidence_list().empty()) &&
        route != ChatRoute::Grounded) {
      route = ChatRoute::Grounded;
      conversation.front().content = route_system(route);
    }
    tools = TRY(route_tools(route, service->has_search(), !citations.empty()));
    if (!tools_allowed) {
      lookups_exhausted = true;
      if (citations.empty()) {
        answer_text = fallback();
        if (machine.state() == AgentState::ModelWithTools) machine.step({K::FinishLookups});
        machine.step({K::AnswerAccepted});
        break;
      }
      TRY_VOID(close_tool_budget(conversation));
    }
    GenerationRequest request;
    request.messages = conversation;
    request.tools = tools;
    request.grounded =
        !citations.empty() || route == ChatRoute::WorkspaceOnly || route == ChatRoute::Grounded || !tool_calls.empty();
    request.final_only = !tools_allowed;
    request.chat_id = chat_id;
    auto accepted =
        TRY(generation_with_correction(engine, turn, std::move(request), count, chunk, step, corrective_retries));
    phases.push_back({accepted.generation.done.prefill_ms, accepted.generation.done.decode_ms,
                      accepted.generation.done.grammar_compile_ms, accepted.generation.done.thinking_tokens,
                      accepted.generation.done.wire_prefix_reused, accepted.generation.done.grammar_reused});
    provenance = generation_provenance(accepted.generation.done, accepted.queue_wait, 0, turn);

    // D. Judging.
    const auto& calls = accepted.generation.tool_calls;
    if (accepted.final_answer) {
      answer_text = da::answer_text(accepted.final_answer->blocks);
      final_answer = std::move(accepted.final_answer);
      if (tools_allowed) machine.step({K::FinishLookups});
      machine.step({K::AnswerAccepted});
    } else if (!calls.empty()) {
      if (!tools_allowed || calls.size() > kCallsPerRound)
        return std::unexpected(WorkspaceError::model_unavailable("The assistant requested an invalid record lookup."));
      da::AssistantToolRound round{accepted.generation.done.text, {}};
      std::vector<da::ToolCallRecord> records;
      for (const auto& call : calls) {
        round.call_ids.push_back(call.id);
        records.push_back({call.id, call.name, call.arguments});
      }
      tool_rounds.push_back(round);
      machine.step({K::ToolCalls, calls.size()});
      conversation.push_back(
          {"assistant", accepted.generation.done.text, tool_call_values(records), std::nullopt, true});
      // E. The round's calls, one after another.
      for (const auto& call : records) {
        auto result = TRY(run_tool(*service, turn, call));
        TRY_VOID(turn.track_transcript_sources());
        send_step(result.label);
        tool_calls.push_back(call);
        tool_results.push_back(std::move(result));
        const auto known = turn.sources().citations();
        TRY_VOID(bound_tool_results(tool_results, true, known, count));
        for (std::size_t i = 0; i + 1 < tool_results.size(); ++i) {
          for (auto& message : conversation) {
            if (message.pinned && message.role == "tool" && message.tool_call_id == tool_results[i].call_id)
              message.content = tool_message(tool_results[i], known).content;
          }
        }
        auto newest = tool_message(tool_results.back(), known);
        newest.pinned = true;
        conversation.push_back(std::move(newest));
      }
      machine.step({K::ToolsCompleted});
    } else {
      if (!turn.sources().citations().empty()) {
        return std::unexpected(WorkspaceError::model_unavailable(
            "The assistant did not return a sourced answer. Try a narrower question."));
      }
      if (route == ChatRoute::WorkspaceOnly || route == ChatRoute::Grounded || !tool_calls.empty()) {
        answer_text = fallback();
      } else {
        TRY_VOID(dg::validate_general_text(accepted.generation.done.text));
        answer_text = accepted.generation.done.text;
      }
      if (tools_allowed) machine.step({K::FinishLookups});
      machine.step({K::AnswerAccepted});
    }
  }
  if (machine.state() != AgentState::Done) return std::unexpected(unavailable());

  // F. Finishing.
  TRY_VOID(turn.check());
  const auto known = turn.sources().citations();
  std::vector<da::AssistantCitation> cited;
  std::uint64_t invalid = 0;
  if (final_answer) {
    cited = dg::answer_citations(*final_answer, known);
  } else {
    auto cleaned = dg::verify_and_clean_citations(answer_text, known);
    answer_text = std::move(cleaned.text);
    cited = std::move(cleaned.cited);
    invalid = cleaned.removed;
  }
  if (provenance) {
    provenance->generation_phases = phases;
    provenance->lookups_exhausted = lookups_exhausted;
    provenance->corrective_retries = corrective_retries;
    provenance->tool_rounds = tool_rounds;
    provenance->final_answer = final_answer;
    provenance->evidence = turn.sources().fresh_evidence();
    provenance->source_ceiling = turn.sources().ceiling();
    provenance->citation_targets = turn.sources().allocated();
    provenance->invalid_citations = invalid;
  }
  if (trimmed(answer_text).empty()) {
    return std::unexpected(WorkspaceError::model_unavailable(
        "The assistant could not produce a supported answer. Try a narrower question."));
  }
  da::AssistantMessageView answer;
  answer.id = vault::random_uuid_v4();
  answer.chat_id = input.chat_id;
  answer.seq = seq + 1;
  answer.role = da::AssistantRole::Assistant;
  answer.text = answer_text;
  answer.tool_calls = tool_calls;
  answer.tool_results = tool_results;
  answer.citations = cited;
  answer.sources = turn.sources().sources();
  answer.created_at = vault::now_rfc3339();
  answer.provenance = provenance;
  auto stored = TRY(turn.blocking([&]() -> Result<da::AssistantMessageView> {
    TRY_VOID(turn.check());
    return service->save_message(turn, answer, loaded.incognito);
  }));
  if (stored.provenance && stored.provenance->final_answer) {
    if (auto event = turn.event(stored.chat_id, stored.text); event && chunk) {
      event->answer_preview = da::AssistantAnswerPreview{stored.provenance->final_answer->blocks};
      chunk(*event);
    }
  }
  return stored;
}

}  // namespace talvorin::services::assistant
