/*
 * Turns stored messages back into model messages and decides how much of a chat a new turn can
 * carry. `plan_history` leaves out what a kept summary covers, tries the rest whole, then with
 * tool results collapsed message by message, and last splits it at a user message into a tail to
 * replay and an earlier part to summarise. `bind_history` works apart from that: it loads the
 * sources, citations and evidence of the same stored messages into the turn's registry, which
 * `recheck_saved_answer` then reads.
 */
#include "services/assistant/history.hpp"

#include <algorithm>
#include <tuple>

#include "domain/assistant/grounding/answer_validation.hpp"

#include "domain/assistant/grounding/source_text.hpp"
#include "domain/errors/assistant_error.hpp"

namespace talvorin::services::assistant {
namespace {

namespace dg = domain::assistant::grounding;
namespace gr = grounding;

WorkspaceError turn_too_large() {
  return WorkspaceError::validation(
      "This conversation contains a turn too large to retain. Start a new chat with a narrower question.");
}

// The message limit is tested first, so a list that is too long costs no token count. Both limits
// are inclusive: 200 messages that measure exactly `budget` tokens fit.
Result<bool> fits(std::span<const ChatMessagePayload> messages, std::size_t budget, const PromptCounter& count) {
  if (messages.size() > kReplayedMessages) return false;
  return TRY(count.chat(messages, {})) <= budget;
}

// A saved answer is continued only while the current evidence still gives exactly that answer.
Status recheck_saved_answer(gr::TurnSources& registry, const da::AssistantMessageView& message) {
  // The caller must have checked that `provenance` is set. A message without a final answer has
  // nothing to compare and passes.
  const auto& saved = message.provenance->final_answer;
  if (!saved) return {};
  const auto citations = registry.citations();
  // A message with no trace of records is checked against empty lists, even when earlier messages
  // have already filled the registry.
  const bool grounded = message.workflow || message.attached_context || !message.sources.empty() ||
                        !message.citations.empty() || !message.provenance->citation_targets.empty() ||
                        !message.provenance->evidence.empty();
  const auto evidence = grounded ? registry.evidence_list() : std::vector<da::AssistantEvidence>{};
  const std::span<const da::AssistantCitation> known =
      grounded ? std::span<const da::AssistantCitation>(citations) : std::span<const da::AssistantCitation>();
  auto checked = TRY(dg::validate_response(saved->raw_text, saved->call, evidence, known, {}));
  // Labelling has to come before the comparison, because the saved blocks are matched against the
  // labelled form. Workflow answers are compared without it.
  if (!message.workflow) TRY_VOID(dg::label_quotations(checked, citations));
  if (!saved_answer_matches(checked.blocks, saved->blocks, message.workflow))
    return domain::fail(domain::AssistantError::SourcesChanged);
  return {};
}

}  // namespace

std::vector<ChatMessagePayload> history_messages(std::span<const da::AssistantMessageView> stored) {
  // Citations are gathered from the whole span before anything is rendered, because `tool_message`
  // shows a result's tag only when it finds it among them, and a later message may be the one that
  // cites it. Duplicates do no harm, as only membership is tested.
  std::vector<da::AssistantCitation> citations;
  for (const auto& message : stored) {
    if (message.provenance)
      citations.insert(citations.end(), message.provenance->citation_targets.begin(),
                       message.provenance->citation_targets.end());
    citations.insert(citations.end(), message.citations.begin(), message.citations.end());
  }
  auto out = assemble_chat_messages("", std::nullopt, stored, "", {}, citations);
  // `assemble_chat_messages` puts a system message first even when its text is empty, so there is
  // an element to erase even for an empty `stored`.
  out.erase(out.begin());
  return out;
}

ChatMessagePayload summary_message(std::string_view text) {
  return ChatMessagePayload::text(
      "user",
      dg::data_block("Earlier conversation summary; may omit details. Consult source records for facts.", text));
}

void prepend_summary(std::string_view text, std::vector<ChatMessagePayload>& messages) {
  messages.insert(messages.begin(), summary_message(text));
}

Result<HistoryPlan> plan_history(std::span<const da::AssistantMessageView> stored,
                                 const std::optional<HistorySummary>& summary, std::size_t budget,
                                 const PromptCounter& count) {
  // What the kept summary covers is not replayed again.
  std::vector<da::AssistantMessageView> tail(stored.begin(), stored.end());
  std::optional<std::string> applied;
  if (summary) {
    // When the summary's last message is not among the stored ones, the summary is not applied and
    // the whole chat stays in `tail`.
    const auto covered = std::ranges::find(tail, summary->through_message_id, &da::AssistantMessageView::id);
    if (covered != tail.end()) {
      tail.erase(tail.begin(), covered + 1);
      applied = summary->text;
    }
  }
  const auto render = [&](std::span<const da::AssistantMessageView> part, bool with_summary) {
    auto out = history_messages(part);
    if (with_summary && applied) prepend_summary(*applied, out);
    return out;
  };
  auto rendered = render(tail, true);
  if (rendered.empty() || TRY(fits(rendered, budget, count))) return HistoryPlan{std::move(rendered), std::nullopt};
  // Collapsing goes on in `tail`, a copy, and is measured after each message, so the newest
  // evidence survives if giving up older evidence is enough. If nothing fits, the split below
  // works on the collapsed contents.
  for (auto& message : tail) {
    for (auto& result : message.tool_results) {
      result.content = std::string(kCollapsedToolEvidence);
      result.truncated = true;
    }
    rendered = render(tail, true);
    if (TRY(fits(rendered, budget, count))) return HistoryPlan{std::move(rendered), std::nullopt};
  }
  if (tail.size() == 1) return std::unexpected(turn_too_large());
  // With a budget of 8,000 the tail may take 6,800 tokens. A budget below the reserve gives 0
  // instead of wrapping round to a huge unsigned value.
  const std::size_t kept_room = budget >= kKeptTailReserve ? budget - kKeptTailReserve : 0;
  // The earliest split that fits wins, which keeps the longest tail. Splitting only at user
  // messages keeps a question together with its answer. An applied summary goes into `earlier`,
  // not `kept`, so the next summary can carry it on.
  for (std::size_t i = 1; i < tail.size(); ++i) {
    if (tail[i].role != da::AssistantRole::User) continue;
    auto kept = history_messages(std::span(tail).subspan(i));
    if (kept.size() > kReplayedMessages || TRY(count.chat(kept, {})) > kept_room) continue;
    auto earlier = render(std::span(tail).first(i), true);
    bool dropped = false;
    // Each pass drops the front up to the next user message, or all but the last message if there
    // is none, so the list shrinks every time. An applied summary is itself a user message at the
    // front: in summary, question, answer, question, the first pass removes just the summary.
    while (earlier.size() >= 2 && TRY(count.chat(earlier, {})) > kSummarisedCeiling) {
      auto next_user = std::find_if(earlier.begin() + 1, earlier.end(), [](const auto& m) { return m.role == "user"; });
      if (next_user == earlier.end()) next_user = earlier.end() - 1;
      earlier.erase(earlier.begin(), next_user);
      dropped = true;
    }
    if (TRY(count.chat(earlier, {})) > kSummarisedCeiling)
      return std::unexpected(
          WorkspaceError::validation("Start a new chat to keep this conversation within its budget."));
    if (dropped) prepend_summary("The oldest exchanges were omitted to fit the conversation budget.", earlier);
    // The id is that of the last message before the split. Once a summary is kept under it, the
    // next plan finds it and replays from the message after it.
    return HistoryPlan{std::move(kept), SummaryRequest{tail[i - 1].id, std::move(earlier)}};
  }
  return std::unexpected(turn_too_large());
}

Status bind_history(Turn& turn, std::span<const da::AssistantMessageView> stored) {
  auto& registry = turn.sources();
  for (const auto& message : stored) {
    if (!da::has_consistent_tool_records(message)) return std::unexpected(gr::source_changed());
    if (message.provenance) TRY_VOID(registry.raise_ceiling(message.provenance->source_ceiling));
    // Sessions are bound before citations, since a citation must name a bound session, and
    // evidence follows because it needs a registered tag. The recheck comes last, as it reads all
    // of these.
    for (const auto& source : message.sources)
      TRY_VOID(registry.bind_snapshot(source.session_id, source.revision, source.uses_transcript));
    // The message's own citations as well as its targets keep their tags, and new tags follow them.
    std::vector<da::AssistantCitation> cited;
    if (message.provenance) cited = message.provenance->citation_targets;
    cited.insert(cited.end(), message.citations.begin(), message.citations.end());
    for (const auto& citation : cited) {
      TRY_VOID(registry.register_citation(citation, true));
      registry.follow_tag(citation.source_id);
    }
    if (!message.provenance) continue;
    for (const auto& evidence : message.provenance->evidence)
      TRY_VOID(registry.remember_evidence(evidence.source_id, evidence.text, false));
    TRY_VOID(recheck_saved_answer(registry, message));
  }
  return {};
}

bool saved_answer_matches(const std::vector<da::AssistantAnswerBlock>& checked,
                          const std::vector<da::AssistantAnswerBlock>& saved,
                          const std::optional<std::string>& workflow) {
  if (workflow != da::kPrepareWorkflow) return checked == saved;
  constexpr std::string_view kHeadings[] = {"Agreed", "Recent mentions", "Last time"};
  for (const auto& block : saved)
    if (block.heading && std::ranges::find(kHeadings, *block.heading) == std::end(kHeadings)) return false;
  using Triple = std::tuple<std::string, std::vector<std::string>, bool>;
  // Sorting makes block order irrelevant but keeps duplicates, so two equal blocks do not match
  // one. The order of source ids within a block still counts.
  const auto reduced = [](const std::vector<da::AssistantAnswerBlock>& blocks) {
    std::vector<Triple> out;
    for (const auto& b : blocks) out.emplace_back(b.text, b.source_ids, b.quotation);
    std::ranges::sort(out);
    return out;
  };
  return reduced(checked) == reduced(saved);
}

}  // namespace talvorin::services::assistant
