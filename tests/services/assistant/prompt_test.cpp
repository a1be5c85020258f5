// The pure pieces of a turn: the route's texts and tools, the tool-round state machine, the
// greeting test, the reading progress, and fitting a request and its tool evidence into their
// token ceilings (counted here as bytes, so the sizes below are exact).
#include <gtest/gtest.h>

#include "services/assistant/generation.hpp"
#include "services/assistant/history.hpp"
#include "services/assistant/prompt.hpp"
#include "services/assistant/routing.hpp"

namespace talvorin::services::assistant {
namespace {

using K = AgentEvent::Kind;

// Stands in for a real tokenizer. A request costs the bytes of its message contents plus those of
// each tool's JSON; roles and framing cost nothing, so sums can be done by hand from the sizes in
// each test.
PromptCounter bytes() {
  PromptCounter count;
  count.chat = [](std::span<const ChatMessagePayload> messages, std::span<const nlohmann::json> tools) {
    std::size_t n = 0;
    for (const auto& m : messages) n += m.content.size();
    for (const auto& t : tools) n += t.dump().size();
    return Result<std::size_t>(n);
  };
  count.text = [](std::string_view text) { return Result<std::size_t>(text.size()); };
  return count;
}

// Filled with a one-byte character, so size is also the message's cost under bytes().
ChatMessagePayload message(const char* role, std::size_t size, bool pinned = false) {
  return ChatMessagePayload::text(role, std::string(size, 'x'), pinned);
}

TEST(RoutesTest, TextsAndToolsOfEachRoute) {
  const auto grounded = route_system(ChatRoute::Grounded);
  // rfind with position 0 can only match at the very start, so this checks a prefix: each grounded
  // prompt begins with the shared text and a line break.
  EXPECT_EQ(grounded.rfind(shared_static_system_text() + "\n", 0), 0U);
  EXPECT_NE(grounded.find("At most 4 tool rounds and 4 calls per response"), std::string::npos);
  // Counts line breaks, so a line added to or taken from the shared text shows up here.
  EXPECT_EQ(std::ranges::count(shared_static_system_text(), '\n'), 10);
  const auto names = [](ChatRoute route, bool search, bool citations) {
    std::vector<std::string> out;
    // Held in a local because the loop walks a list inside the result; looping over a dereferenced
    // temporary could leave it dangling.
    const auto tools = route_tools(route, search, citations);
    for (const auto& tool : *tools) out.push_back(tool["function"]["name"]);
    return out;
  };
  // These two routes get no tools even with both switches on.
  EXPECT_TRUE(names(ChatRoute::Greeting, true, true).empty());
  EXPECT_TRUE(names(ChatRoute::General, true, true).empty());
  // The citations switch has no effect on this route: it gets the two record tools and no
  // submit_grounded_answer.
  EXPECT_EQ(names(ChatRoute::WorkspaceOnly, false, true), (std::vector<std::string>{"list_sessions", "read_session"}));
  EXPECT_EQ(names(ChatRoute::Grounded, true, false).size(), 3U);
  EXPECT_EQ(names(ChatRoute::Grounded, false, true).back(), "submit_grounded_answer");
}

// Only a request whose system text and tools are one route's own gets that route's warm prefix.
TEST(SharedStaticSystemTest, OnlyTheFiveRouteConfigurationsMatch) {
  const auto system = [](std::string text) { return std::vector{ChatMessagePayload::text("system", std::move(text))}; };
  const auto shared = [](const std::vector<ChatMessagePayload>& messages, const std::vector<nlohmann::json>& tools) {
    return shared_static_system(messages, tools).value();
  };
  for (const auto route : {ChatRoute::Greeting, ChatRoute::WorkspaceOnly, ChatRoute::General,
                           ChatRoute::WorkspaceAndGeneral, ChatRoute::Grounded}) {
    SCOPED_TRACE(static_cast<int>(route));
    for (const bool search : {false, true}) {
      // The citations switch is on for Grounded only, which is the setting these configurations
      // are matched with; search is tried both ways.
      const auto tools = route_tools(route, search, route == ChatRoute::Grounded).value();
      EXPECT_EQ(shared(system(route_system(route)), tools), std::optional<std::string>(route_system(route)));
      // Swapping the first and last tool changes nothing when there is only one, and an empty list
      // has no last tool to edit.
      if (tools.size() < 2) continue;
      auto reordered = tools;
      std::swap(reordered.front(), reordered.back());
      EXPECT_EQ(shared(system(route_system(route)), reordered), std::nullopt) << "tools in another order";
      auto changed = tools;
      // Name and order stay the same and only the description differs, so the match has to look at
      // the whole tool.
      changed.back()["function"]["description"] = "changed";
      EXPECT_EQ(shared(system(route_system(route)), changed), std::nullopt) << "a changed tool";
    }
  }
  const auto record_tools = route_tools(ChatRoute::WorkspaceOnly, false, false).value();
  EXPECT_EQ(shared(system(route_system(ChatRoute::Greeting)), record_tools), std::nullopt)
      << "the greeting's text with record tools";
  EXPECT_EQ(shared(system(shared_static_system_text()), {}), std::nullopt) << "a workflow's text";
  // The right text under the role "user" does not count as a system text.
  EXPECT_EQ(shared({ChatMessagePayload::text("user", route_system(ChatRoute::Greeting))}, {}), std::nullopt);
  // A request without messages is an ordinary mismatch, not an error.
  EXPECT_EQ(shared({}, {}), std::nullopt);
}

TEST(AgentStateMachineTest, StepsOutOfOrderFailAndTerminalStatesStay) {
  struct Case {
    const char* name;
    std::uint64_t max_rounds;
    std::vector<AgentEvent> events;
    AgentState state;
    // A round counts when its tools complete, not when they are called: the cancelled case has one
    // call open and still expects 0.
    std::uint64_t rounds;
  };
  // The number beside ToolCalls is how many calls the response makes. These rounds make 1 + 4 + 2
  // + 3 = 10 calls, so the limit of 4 holds for each response and not for their sum.
  const std::vector<AgentEvent> four_rounds = {{K::Start},          {K::ToolCalls, 1},   {K::ToolsCompleted},
                                               {K::ToolCalls, 4},   {K::ToolsCompleted}, {K::ToolCalls, 2},
                                               {K::ToolsCompleted}, {K::ToolCalls, 3},   {K::ToolsCompleted}};
  // After four rounds the machine accepts only an answer. The extra call fails it and the count
  // stays at 4.
  auto fifth = four_rounds;
  fifth.push_back({K::ToolCalls, 1});
  auto answered = four_rounds;
  answered.push_back({K::AnswerAccepted});
  for (const auto& c : std::vector<Case>{
           {"four rounds close the lookups", 4, four_rounds, AgentState::AnswerOnly, 4},
           {"a fifth round fails", 4, fifth, AgentState::Failed, 4},
           {"an answer after the rounds", 4, answered, AgentState::Done, 4},
           {"no calls", 4, {{K::Start}, {K::ToolCalls, 0}}, AgentState::Failed, 0},
           {"five calls", 4, {{K::Start}, {K::ToolCalls, 5}}, AgentState::Failed, 0},
           {"answer without finishing lookups", 4, {{K::Start}, {K::AnswerAccepted}}, AgentState::Failed, 0},
           {"done stays done",
            4,
            {{K::Start}, {K::FinishLookups}, {K::AnswerAccepted}, {K::Fail}},
            AgentState::Done,
            0},
           {"no rounds allowed", 0, {{K::Start}}, AgentState::AnswerOnly, 0},
           {"calls after lookups closed",
            4,
            {{K::Start}, {K::FinishLookups}, {K::ToolCalls, 1}},
            AgentState::Failed,
            0},
           {"cancel from anywhere", 4, {{K::Start}, {K::ToolCalls, 1}, {K::Cancel}}, AgentState::Cancelled, 0},
       }) {
    AgentStateMachine machine(c.max_rounds);
    // Every event is fed, also those after a terminal state, which is how "done stays done" shows
    // that a late Fail is ignored.
    for (const auto& e : c.events) machine.step(e);
    EXPECT_EQ(machine.state(), c.state) << c.name;
    EXPECT_EQ(machine.rounds(), c.rounds) << c.name;
  }
}

TEST(RecordFreeIntroTest, GreetingsAndIdentityQuestionsOnly) {
  struct Case {
    std::string question;
    bool free;
  };
  // The last two rows mark the length limit, counted with the spaces around the text: 150 + 2 + 9
  // = 161 is too long, while 150 + 2 + 8 = 160 still passes.
  for (const auto& c : std::vector<Case>{{"Hi!", true},
                                         {"What\u2019s Talvorin?", true},
                                         {"whatis talvorin", true},
                                         {"Hello there, please", true},
                                         {"What can you really help me with?", true},
                                         {"Hi, what did Ana say last week?", false},
                                         {"", false},
                                         {std::string(150, ' ') + "hi" + std::string(9, ' '), false},
                                         {std::string(150, ' ') + "hi" + std::string(8, ' '), true}}) {
    EXPECT_EQ(record_free_intro(c.question, {}, false), c.free) << c.question;
  }
  EXPECT_FALSE(record_free_intro("hi", {}, true)) << "an attachment makes it a record question";
  da::AssistantMessageView cited;
  cited.role = da::AssistantRole::Assistant;
  // One citation in an earlier answer is enough: a "hi" after it may continue a talk about
  // records, so it no longer counts as an intro.
  cited.citations.push_back({});
  EXPECT_FALSE(record_free_intro("hi", std::span(&cited, 1), false));
}

TEST(ReadingProgressTest, Percentages) {
  // With a total of 0 no percentage can be worked out, so the text goes without one.
  EXPECT_EQ(reading_progress_text(7, 0), "Reading context");
  // More done than the total is held at 100%.
  EXPECT_EQ(reading_progress_text(150, 100), "Reading context \u00b7 100%");
  // 100 / 3 is 33.3 and is rounded down.
  EXPECT_EQ(reading_progress_text(1, 3), "Reading context \u00b7 33%");
  // Done times 100 stops at UINT64_MAX instead of wrapping round; divided by the total, also
  // UINT64_MAX, that gives 1.
  EXPECT_EQ(reading_progress_text(UINT64_MAX, UINT64_MAX), "Reading context \u00b7 1%") << "the product saturates";
}

TEST(FitChatMessagesTest, BlanksOldEvidenceThenDropsOldestExchanges) {
  // Within both ceilings: unchanged, tool messages included.
  std::vector<ChatMessagePayload> small{message("system", 10), message("user", 10), message("tool", 10),
                                        message("user", 10, true)};
  // The call edits its argument in place, so it works on a copy and the original remains for
  // comparison.
  auto same = small;
  ASSERT_TRUE(fit_chat_messages(same, {}, bytes()).has_value());
  EXPECT_EQ(same.size(), small.size());

  // Over the prompt ceiling: every unpinned tool message before the last question is blanked,
  // although that alone makes it fit.
  std::vector<ChatMessagePayload> big{message("system", 10),   message("user", 10),      message("tool", 20'000),
                                      message("tool", 12'000), message("tool", 5, true), message("user", 10, true)};
  // The contents come to 32,035 bytes, nearly all of it in the two unpinned tool messages.
  ASSERT_TRUE(fit_chat_messages(big, {}, bytes()).has_value());
  EXPECT_EQ(big[2].content, kBlankedToolEvidence);
  EXPECT_EQ(big[3].content, kBlankedToolEvidence);
  EXPECT_EQ(big[4].content.size(), 5U) << "pinned evidence is kept";
  // Blanking replaces the content but keeps the message, so the sequence of the conversation stays
  // intact.
  EXPECT_EQ(big.size(), 6U);

  // A history over its own ceiling loses its oldest exchange, though the whole would fit.
  std::vector<ChatMessagePayload> history{message("system", 10),  message("user", 7'000),   message("assistant", 1'000),
                                          message("user", 5'000), message("assistant", 10), message("user", 10, true)};
  // The turns between the system text and the pinned question cost 7,000 + 1,000 + 5,000 + 10 =
  // 13,010. Dropping the first question together with its answer leaves 5,010.
  ASSERT_TRUE(fit_chat_messages(history, {}, bytes()).has_value());
  ASSERT_EQ(history.size(), 4U);
  // The second question has moved up to the place right after the system message.
  EXPECT_EQ(history[1].content.size(), 5'000U);

  // Only pinned parts over the ceiling: refused, nothing lost.
  std::vector<ChatMessagePayload> pinned{message("system", 10), message("user", 20'000, true),
                                         message("user", 20'000, true)};
  // The pinned parts alone cost 40,000 and may be neither blanked nor dropped, so nothing is left
  // to give way.
  auto refused = fit_chat_messages(pinned, {}, bytes());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Use a shorter message or remove attached context.");
  EXPECT_EQ(pinned.size(), 3U);
}

TEST(BoundToolResultsTest, ShortensOnlyWhatItMayAtCharacterBoundaries) {
  const auto result = [](std::string content) { return da::ToolResultRecord{"c", "S1", "label", std::move(content)}; };
  std::vector<da::ToolResultRecord> fits{result("short")};
  // The second argument limits shortening to the last result in the list; with false each of them
  // may be cut.
  ASSERT_TRUE(bound_tool_results(fits, true, {}, bytes()).has_value());
  EXPECT_FALSE(fits[0].truncated);

  // The newest may shrink; it is cut between characters and marked.
  std::string accented;
  while (accented.size() < 9'000) accented += "\u00e9";
  // Each character takes two bytes, so this is 9,000 bytes for 4,500 characters, and a cut at an
  // arbitrary byte could split one.
  std::vector<da::ToolResultRecord> newest{result(accented)};
  ASSERT_TRUE(bound_tool_results(newest, true, {}, bytes()).has_value());
  EXPECT_TRUE(newest[0].truncated);
  EXPECT_TRUE(newest[0].content.ends_with(kShortenedMarker));
  // The marker is taken off first, since its own length would upset the parity check on the kept
  // text.
  const auto kept = newest[0].content.substr(0, newest[0].content.size() - kShortenedMarker.size());
  EXPECT_EQ(kept.size() % 2, 0U) << "never inside a two-byte character";

  // An older oversized result is never shortened when only the newest may be: the call fails,
  // and the newest stays shortened.
  std::vector<da::ToolResultRecord> older{result(std::string(7'000, 'a')), result(std::string(100, 'b'))};
  // The newest result is cut first, but the 7,000 bytes of the older one are too many by
  // themselves, so the call still fails.
  auto refused = bound_tool_results(older, true, {}, bytes());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Use fewer record lookups in this conversation.");
  EXPECT_EQ(older[0].content.size(), 7'000U);
  EXPECT_TRUE(older[1].truncated);
  // Either outcome is accepted: nothing left at all, or only the marker.
  EXPECT_TRUE(older[1].content.empty() || older[1].content == kShortenedMarker);

  // With every result allowed, the older one gives way too.
  std::vector<da::ToolResultRecord> all{result(std::string(7'000, 'a')), result(std::string(100, 'b'))};
  // The same sizes as in the refused case, so the switch alone makes the difference.
  ASSERT_TRUE(bound_tool_results(all, false, {}, bytes()).has_value());
  EXPECT_TRUE(all[0].truncated);
}

// A stored message whose text costs exactly size under bytes(). The id matters too: a summary says
// by message id how far it reaches.
da::AssistantMessageView stored(std::string id, da::AssistantRole role, std::size_t size) {
  da::AssistantMessageView m;
  m.id = std::move(id);
  m.role = role;
  m.text = std::string(size, 'w');
  return m;
}

TEST(PlanHistoryTest, ReplaysWhatFitsAndSummarisesTheRest) {
  using R = da::AssistantRole;
  // An empty chat is no error and plans nothing, even with a small budget.
  EXPECT_TRUE(plan_history({}, std::nullopt, 100, bytes())->messages.empty());
  const std::vector<da::AssistantMessageView> chat{stored("q1", R::User, 4'000), stored("a1", R::Assistant, 1'000),
                                                   stored("q2", R::User, 4'000), stored("a2", R::Assistant, 1'000),
                                                   stored("q3", R::User, 4'000), stored("a3", R::Assistant, 1'000)};
  // Within the budget: replayed whole, also with a summary whose message is gone.
  auto whole = plan_history(chat, HistorySummary{"gone", "old"}, 20'000, bytes());
  ASSERT_TRUE(whole.has_value());
  // The six messages cost 15,000 of 20,000. The summary points to "gone", which is no message of
  // this chat, so it is ignored; used, it would have added a seventh.
  EXPECT_EQ(whole->messages.size(), 6U);
  EXPECT_FALSE(whole->summary_request);

  // Over it: the most recent exchanges that leave 1,200 free are kept, the rest is summarised.
  auto split = plan_history(chat, std::nullopt, 11'200, bytes());
  ASSERT_TRUE(split.has_value()) << split.error().message();
  // 11,200 less the 1,200 kept free leaves 10,000, exactly the cost of the last two exchanges at
  // 5,000 each.
  EXPECT_EQ(split->messages.size(), 4U);
  ASSERT_TRUE(split->summary_request);
  // Names the last message the summary will cover; the replay starts right after it, at q2.
  EXPECT_EQ(split->summary_request->through_message_id, "a1");
  EXPECT_EQ(split->summary_request->earlier.size(), 2U);
  // One token less room and only the last exchange is kept.
  auto tighter = plan_history(chat, std::nullopt, 11'199, bytes());
  ASSERT_TRUE(tighter.has_value());
  // 11,199 - 1,200 = 9,999, one short of two exchanges. Only q3 and a3 stay, and the part to
  // summarise now reaches a2. Exchanges are kept or left whole, never split.
  EXPECT_EQ(tighter->summary_request->through_message_id, "a2");

  // A kept summary covers its part: the tail after it is replayed behind it.
  auto after = plan_history(chat, HistorySummary{"a1", "Earlier: sleep."}, 20'000, bytes());
  ASSERT_TRUE(after.has_value());
  // One message carries the summary, followed by q2, a2, q3 and a3. The summarised q1 and a1 are
  // not replayed, although the budget has room for them.
  ASSERT_EQ(after->messages.size(), 5U);
  // Looks for the summary inside the message, so any words put around it are free to change.
  EXPECT_NE(after->messages.front().content.find("Earlier: sleep."), std::string::npos);

  // A single turn of 50,000 cannot fit a budget of 12,000, and since the latest turn cannot be
  // left to a summary, the plan fails.
  const std::vector<da::AssistantMessageView> huge{stored("q", R::User, 50'000)};
  EXPECT_EQ(plan_history(huge, std::nullopt, 12'000, bytes()).error().message(),
            "This conversation contains a turn too large to retain. Start a new chat with a narrower question.");
}

}  // namespace
}  // namespace talvorin::services::assistant
