// Whole assistant turns on a real encrypted workspace and the real job table, with the scripted
// engine worker answering: a question answered from an attached session, one that needs a
// record lookup first, a fabricated figure corrected once (and refused when it comes back), a
// general question, the reply given without the model, a stop mid-stream, the worker dying
// mid-turn, a lock during a turn, and a private chat that never reaches the vault.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "services/assistant/assistant_service.hpp"
#include "services/assistant/generation.hpp"
#include "tests/ondevice/engine/engine_frames.hpp"
#include "tests/ondevice/engine/sidecar_fixture.hpp"
#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/assistant/chats.hpp"
#include "vault/assistant/settings.hpp"

namespace talvorin::services::assistant {
namespace {

using nlohmann::json;
using ondevice::engine::testing::chat_done;
using ondevice::engine::testing::frame;
using ondevice::engine::testing::StandIn;
using ondevice::engine::testing::step;

constexpr const char* kSession = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kRequest = "5a0b9c2e-4f1d-4c3b-9a8e-7d6c5b4a3f21";
const std::string kNotes = "Sleep hygiene agreed; 25 mg sertraline each morning.";

// Four bytes make a token, rounded down, so the sizes in these tests can be turned into tokens by
// hand: a 17,000-byte message counts as 4,250.
class ByteTokenizer final : public language_model::LanguageModelTokenizer {
 public:
  Result<std::size_t> count(std::string_view prompt) const override { return prompt.size() / 4; }
  Result<std::size_t> count_chat(const nlohmann::json& messages, const nlohmann::json& tools) const override {
    return (messages.dump().size() + tools.dump().size()) / 4;
  }
  Result<std::size_t> count_text(std::string_view text) const override { return text.size() / 4; }
};

json progress(const char* stage) {
  return frame("chat.progress", {{"stage", stage}, {"completedTokens", 0}, {"totalTokens", 0}});
}
// The step shown to the page is a percentage made from these two numbers: 3 of 9 becomes "Reading
// context" with 33%.
json prefill(int done, int total) {
  return frame("chat.progress", {{"stage", "prefill"}, {"completedTokens", done}, {"totalTokens", total}});
}
// The text is the whole answer so far and not the piece added: the checklist test sends "A short
// checklist:" and then the full sentence that begins with it, and expects that sentence once, not
// both joined.
json delta(const std::string& text) { return frame("chat.delta", {{"text", text}}); }
json answer_progress(const std::string& text) { return frame("chat.tool_progress", {{"text", text}}); }
json call(const std::string& id, const std::string& name, const std::string& arguments) {
  return frame("chat.tool_call", {{"callId", id}, {"name", name}, {"arguments", arguments}});
}
// Builds the answer's JSON by joining strings, so text and tag go in as they are and must hold no
// double quote or backslash. Text "Hi" with tag "S1" gives one paragraph reading Hi whose
// source_ids list holds S1.
std::string sourced(const std::string& text, const std::string& tag) {
  return R"({"kind":"sourced","parts":[{"kind":"paragraph","source_ids":[")" + tag + R"("],"text":")" + text +
         R"("}]})";
}
// The answer call streamed in two pieces (the call as it grows), then given whole.
json grounded_answer(const std::string& text, const std::string& tag, const std::string& precision = "checkpoint") {
  // The streamed form wraps the arguments together with the call's name, while the final call
  // gives the two apart. The first piece is the front half of that text, so it is unfinished JSON;
  // the second repeats it from the start in full. chat_done carries no text, as the call is the
  // answer.
  const std::string arguments = sourced(text, tag);
  const std::string streamed = R"({"name":"submit_grounded_answer","arguments":)" + arguments + "}";
  return step({prefill(3, 9), progress("generating"), answer_progress(streamed.substr(0, streamed.size() / 2)),
               answer_progress(streamed), call("call-answer", "submit_grounded_answer", arguments),
               chat_done("", precision)});
}

// The page's two event streams, waited on by condition.
class Page {
 public:
  // Called on the turn's thread with each event, before it is kept.
  std::function<void(const std::string&, const da::AssistantStreamEvent&)> on_event;

  // The sink keeps this and the kind pointer, not copies, so the page must outlive the turn and
  // kind should be a string literal. The hook runs before the lock is taken: it may call the
  // page's own methods, and a waiting test cannot see the event until the hook is done.
  StreamSink sink(const char* kind) {
    return [this, kind](const da::AssistantStreamEvent& event) {
      if (on_event) on_event(kind, event);
      std::lock_guard lock(mutex_);
      events_.push_back({kind, event});
      changed_.notify_all();
    };
  }
  // Looks through the events already kept as well as new ones, so one that came before the wait
  // began still counts. match runs with mutex_ held and must not call back into the page, since a
  // std::mutex cannot be locked twice by one thread. False means that patience ran out.
  bool wait_for(const std::function<bool(const std::string&, const da::AssistantStreamEvent&)>& match) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, ondevice::engine::testing::kStatePatience, [&] {
      return std::ranges::any_of(events_, [&](const auto& e) { return match(e.first, e.second); });
    });
  }
  std::vector<std::string> texts(const std::string& kind) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [k, e] : events_)
      if (k == kind) out.push_back(e.text);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  std::size_t previews() {
    std::lock_guard lock(mutex_);
    return std::ranges::count_if(events_, [](const auto& e) { return e.second.answer_preview.has_value(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, da::AssistantStreamEvent>> events_;
};

class ConversationTest : public vault::testing::TranscriptsTest {
 protected:
  // Tests that loop over cases call TearDown and SetUp on the same fixture object. Without the
  // clear, the page would still hold the previous case's events and a wait could match one of
  // them. The hook goes too, as it may refer to locals of the round that has ended.
  void SetUp() override {
    TranscriptsTest::SetUp();
    page_.clear();
    page_.on_event = nullptr;
  }
  // The order matters: release_workspace stops a running turn and waits for its end, then the
  // engine is shut down, then the workspace goes. The null checks serve the loops, whose first
  // TearDown comes before build has made anything.
  void TearDown() override {
    if (service_) service_->release_workspace();
    if (coordinator_) coordinator_->state().shut_down();
    TranscriptsTest::TearDown();
  }

  // Each start of the worker answers with the next run of steps; a stopped stream ends its
  // worker, so a correction after a rejection seen mid-stream is answered by the next run.
  void build(std::vector<json> chat_steps, std::vector<std::vector<json>> later_runs = {}) {
    // A run is what one worker start answers, and a step what one generation gets. build({a, b})
    // gives [[a, b]], two answers from one worker; build({a}, {{b}}) gives [[a], [b]], where b is
    // reached once the first worker has ended and another starts.
    json runs = json::array();
    runs.push_back(json(chat_steps));
    for (auto& run : later_runs) runs.push_back(json(run));
    // A stopped warm-up is answered as the worker answers it.
    stand_in_.emplace(json{{"version", "0.18.3"},
                           {"answers",
                            {{"loadSummaryModel", step({frame("summaryModelLoaded")})},
                             {"cancelRequest", step({frame("chatWarmCancelled", {{"id", "$targetId"}})})}}},
                           {"runs", runs}});
    auto state =
        std::make_shared<ondevice::engine::ModelCoordinatorState>(models_.path(), jobs_, events_, std::nullopt);
    coordinator_ = ondevice::engine::ModelCoordinator::create_with(stand_in_->client(timer_), state);
    // deadlines_ and record_ are passed on at this moment, so a test must set them before build. A
    // second build in a test swaps the worker, the coordinator and the service over the same
    // workspace; a saved chat then goes on from what is stored.
    service_ = AssistantService::create({vault_, coordinator_, jobs_, nullptr,
                                         [](const std::string&) {
                                           return Result<std::shared_ptr<const language_model::LanguageModelTokenizer>>(
                                               std::make_shared<ByteTokenizer>());
                                         },
                                         deadlines_, record_});
  }
  void session_with_notes() {
    add_session(kSession, "Completed");
    ASSERT_TRUE(
        exec("UPDATE sessions SET session_date='2024-03-05', notes='" + kNotes + "' WHERE id='" + kSession + "'"));
  }
  std::string chat(bool incognito = false) {
    auto made = service_->create_chat(incognito);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return made ? made->id : "";
  }
  Result<da::AssistantMessageView> send(const std::string& chat_id, const std::string& text,
                                        std::optional<da::AttachedContextDescriptor> attached = std::nullopt,
                                        std::string request = kRequest) {
    auto turn = TRY(service_->begin(request));
    da::SendMessageInput input{request, chat_id, text, std::move(attached)};
    auto chunk = page_.sink("chunk");
    auto tool_step = page_.sink("step");
    auto answered = AssistantService::own_turn(service_, turn, [&] {
      return AssistantService::send_message(service_, turn, std::move(input), chunk, tool_step);
    });
    // A stop wins over whatever the body returned: check gives the stop's own sentence. A turn
    // that finished without a stop still passes check, so a good answer, or the ModelUnavailable
    // of a dead worker, comes through from answered.
    TRY_VOID(turn->check());
    return answered;
  }
  std::vector<std::string> generations() const {
    std::vector<std::string> out;
    for (const auto& line : stand_in_->requests())
      if (line.find(" chat.generate ") != std::string::npos) out.push_back(line);
    return out;
  }
  // The save takes a revision, so the settings are read first and their current one passed on. A
  // test that skips this call keeps the scope the workspace was made with, which the test of the
  // workspace-only reply relies on.
  void general_scope() {
    const auto current = vault::assistant::assistant_settings(*vault_);
    ASSERT_TRUE(current.has_value());
    ASSERT_TRUE(
        vault::assistant::save_assistant_settings(*vault_, current->revision, da::AssistantScope::WorkspaceAndGeneral));
  }
  // Reads the workspace and not the service, so it shows what was really written. A chat that is
  // not there counts as 0, and so does a private one, which the workspace does not hold.
  std::size_t stored_messages(const std::string& chat_id) {
    auto view = vault::assistant::get_assistant_chat(*vault_, chat_id);
    EXPECT_TRUE(view.has_value());
    return view && *view ? (*view)->messages.size() : 0;
  }

  ondevice::engine::testing::TempFolder models_;
  std::shared_ptr<workflow::events::WorkspaceEvents> events_ = std::make_shared<workflow::events::WorkspaceEvents>();
  std::shared_ptr<workflow::jobs::JobManager> jobs_ = workflow::jobs::JobManager::create(events_);
  std::shared_ptr<ondevice::engine::testing::ManualTimer> timer_ =
      std::make_shared<ondevice::engine::testing::ManualTimer>();
  std::optional<StandIn> stand_in_;
  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator_;
  std::shared_ptr<AssistantService> service_;
  LookupDeadlines deadlines_;     // none: the steady clock
  std::filesystem::path record_;  // none: no request record
  Page page_;
};

// A clock on which every record lookup's deadline has already passed when it is armed.
class ExpiredDeadlines {
 public:
  LookupDeadlines clock() {
    // expire is called before the watch is handed back, so the deadline passes while it is being
    // armed and no real time has to go by. The lambda holds this, so the object must still be
    // there whenever a lookup arms a deadline.
    return [this](std::chrono::milliseconds after, std::function<void()> expire) -> std::unique_ptr<DeadlineWatch> {
      armed.push_back(after);
      expire();
      return std::make_unique<DeadlineWatch>();
    };
  }
  std::vector<std::chrono::milliseconds> armed;
};

TEST_F(ConversationTest, AQuestionAboutAnAttachedSessionIsAnsweredFromItsNotesAndStreamed) {
  // float16 is given in place of the helper's default, checkpoint, so that a precision filled in
  // from a fixed default would be noticed below.
  build({grounded_answer("Sleep hygiene was agreed with 25 mg sertraline each morning.", "S1", "float16")});
  session_with_notes();
  const auto id = chat();
  auto answer = send(id, "What did we agree last session?", da::AttachedContextDescriptor::this_session(kSession));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_NE(answer->text.find("25 mg sertraline"), std::string::npos) << answer->text;
  ASSERT_EQ(answer->citations.size(), 1U);
  EXPECT_EQ(answer->citations[0].session_id, kSession);
  ASSERT_TRUE(answer->provenance.has_value());
  EXPECT_TRUE(answer->provenance->final_answer.has_value());
  EXPECT_EQ(answer->provenance->corrective_retries, 0);
  EXPECT_EQ(answer->seq, 1U);
  EXPECT_EQ(stored_messages(id), 2U) << "the question and its answer are kept";
  // The answer keeps the precision the worker generated it at.
  EXPECT_EQ(answer->provenance->precision, "float16");
  const auto stored = vault::assistant::get_assistant_chat(*vault_, id);
  ASSERT_TRUE(stored && *stored && (*stored)->messages.back().provenance);
  EXPECT_EQ((*stored)->messages.back().provenance->precision, "float16");
  // A preview streamed before the end, then the stored answer itself.
  EXPECT_GE(page_.previews(), 2U);
  const auto steps = page_.texts("step");
  EXPECT_NE(std::ranges::find(steps, "Reading context \u00b7 33%"), steps.end());
  EXPECT_NE(std::ranges::find(steps, "Generating response"), steps.end());
  EXPECT_EQ(page_.texts("chunk").back(), answer->text);

  // The records under the conversation changed: it cannot go on from them.
  ASSERT_TRUE(
      exec(std::string("UPDATE sessions SET notes='Changed.', revision=revision+1 WHERE id='") + kSession + "'"));
  // Nothing is attached this time, so the refusal rests on the sources kept with the chat's
  // earlier messages: the revision they name is now one behind the session's.
  auto refused = send(id, "And after that?", std::nullopt, "5a0b9c2e-4f1d-4c3b-9a8e-7d6c5b4a3f22");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "The source records changed. Start a new conversation with the current records.");
  EXPECT_EQ(stored_messages(id), 2U) << "nothing of the refused turn is kept";
}

// The question is kept with the sessions its attachment bound, in a saved chat as read back from
// the workspace and in a private one, and a stop before the answer leaves it so.
TEST_F(ConversationTest, AQuestionWithAnAttachedSessionKeepsThatSessionAmongItsSources) {
  struct Case {
    const char* name;
    bool incognito;
    bool answered;
  };
  for (const auto& c : {Case{"saved chat", false, true}, Case{"private chat", true, true},
                        Case{"stopped before the answer", false, false}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.answered) {
      build({grounded_answer("Sleep hygiene was agreed.", "S1")});
    } else {
      // The reply has no chat_done, so the stream stays open and it is the cancel below that ends
      // the turn.
      build({json{{"reply", json::array({progress("generating"), delta("Sleep")})}}});
    }
    session_with_notes();
    const auto revision = count(std::string("SELECT revision FROM sessions WHERE id='") + kSession + "'");
    const auto id = chat(c.incognito);
    std::optional<Result<da::AssistantMessageView>> answer;
    {
      std::jthread request(
          [&] { answer.emplace(send(id, "What did we agree?", da::AttachedContextDescriptor::this_session(kSession))); });
      if (!c.answered) {
        // EXPECT and not ASSERT: an early return would join a thread whose stream has no end,
        // before the cancel that ends it.
        EXPECT_TRUE(page_.wait_for(
            [](const std::string& kind, const auto& e) { return kind == "step" && e.text == "Generating response"; }));
        EXPECT_TRUE(service_->cancel(kRequest));
      }
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->has_value(), c.answered) << (answer->has_value() ? "" : answer->error().message());
    const auto chat_read = c.incognito ? service_->get_chat(id) : vault::assistant::get_assistant_chat(*vault_, id);
    ASSERT_TRUE(chat_read.has_value() && chat_read->has_value());
    const auto& messages = (*chat_read)->messages;
    // An answered turn leaves the question and its answer, a stopped one just the question. The
    // question's sources are held to the same values in both, so they must be written along with
    // it and not filled in when the answer arrives.
    ASSERT_EQ(messages.size(), c.answered ? 2U : 1U);
    const auto& question = messages.front();
    EXPECT_EQ(question.role, da::AssistantRole::User);
    ASSERT_EQ(question.sources.size(), 1U);
    EXPECT_EQ(question.sources[0].session_id, kSession);
    EXPECT_EQ(question.sources[0].revision, revision);
    if (c.answered) {
      EXPECT_EQ(messages.back().sources, question.sources);
    }
  }
  // An attachment that cannot be bound refuses the turn before its question is written.
  ASSERT_TRUE(exec(std::string("UPDATE sessions SET archived_at='t' WHERE id='") + kSession + "'"));
  const auto id = chat();
  auto refused = send(id, "What did we agree?", da::AttachedContextDescriptor::this_session(kSession),
                      "5a0b9c2e-4f1d-4c3b-9a8e-7d6c5b4a3f22");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Restore this session before using it with the assistant.");
  EXPECT_EQ(stored_messages(id), 0U);
}

// Up to the model, a turn reads its chat, its records once (the attachment with the settings),
// and checks its sessions unchanged before the model is asked: an attached session adds no read.
TEST_F(ConversationTest, AnAttachedSessionAddsNoReadBeforeTheModelIsAsked) {
  std::vector<std::uint64_t> reads;
  for (const bool attached : {false, true}) {
    SCOPED_TRACE(attached ? "attached" : "not attached");
    TearDown();
    SetUp();
    build({json{{"reply", json::array({progress("generating"), delta("Sleep")})}}});
    session_with_notes();
    const auto id = chat();
    std::optional<std::uint64_t> asked;
    const auto start = vault_->reads();
    // The hook runs on the turn's thread as the step is sent, which fixes the count at that
    // moment; a count taken by the test's thread could come later and include further reads.
    // Testing asked keeps the first such step. The value is read after the request's thread has
    // been joined.
    page_.on_event = [&](const std::string& kind, const da::AssistantStreamEvent& e) {
      if (kind == "step" && e.text == "Generating response" && !asked) asked = vault_->reads() - start;
    };
    std::optional<Result<da::AssistantMessageView>> answer;
    {
      std::jthread request([&] {
        answer.emplace(send(id, "What did we agree?",
                            attached ? std::optional(da::AttachedContextDescriptor::this_session(kSession))
                                     : std::nullopt));
      });
      EXPECT_TRUE(page_.wait_for(
          [](const std::string& kind, const auto& e) { return kind == "step" && e.text == "Generating response"; }));
      EXPECT_TRUE(service_->cancel(kRequest));
    }
    ASSERT_TRUE(asked.has_value());
    reads.push_back(*asked);
  }
  EXPECT_EQ(reads[0], reads[1]);
  // Its chat, its records, and the check that its sessions are unchanged before the round and again
  // before the generation.
  EXPECT_EQ(reads[1], 4U);
}

TEST_F(ConversationTest, AQuestionNeedingALookupReadsTheRecordThenAnswersFromIt) {
  const std::string read = std::string(R"({"session_id":")") + kSession + R"(","part":"note"})";
  // Both steps sit in one run, as a lookup round ends its stream in the usual way and the same
  // worker goes on to the next generation. The first round's chat_done has no text; its call is
  // the whole result.
  build({step({progress("generating"), call("call-1", "read_session", read), chat_done("")}),
         grounded_answer("Sleep hygiene was agreed.", "S2")});
  session_with_notes();
  const auto id = chat();
  auto answer = send(id, "What did Ana and I agree about sleep?");
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  ASSERT_EQ(answer->tool_calls.size(), 1U);
  EXPECT_EQ(answer->tool_calls[0].name, "read_session");
  ASSERT_EQ(answer->tool_results.size(), 1U);
  ASSERT_EQ(answer->provenance->tool_rounds.size(), 1U);
  EXPECT_EQ(answer->provenance->tool_rounds[0].call_ids, std::vector<std::string>{"call-1"});
  EXPECT_EQ(answer->sources.size(), 1U) << "the read session is pinned with the answer";
  const auto steps = page_.texts("step");
  EXPECT_NE(std::ranges::find(steps, answer->tool_results[0].label), steps.end()) << "the lookup showed as a step";
  EXPECT_EQ(generations().size(), 2U);

  // The next question of the chat starts grounded, with the same tags.
  build({grounded_answer("Sleep hygiene was agreed.", "S2")});
  // This is a new service over the same workspace with nothing attached, so the S2 that the answer
  // cites has to come back from what the chat stored.
  auto follow_up = send(id, "And what else?", std::nullopt, "5a0b9c2e-4f1d-4c3b-9a8e-7d6c5b4a3f22");
  ASSERT_TRUE(follow_up.has_value()) << follow_up.error().message();
  // The first exchange took seq 0 and 1, and this question is 2.
  EXPECT_EQ(follow_up->seq, 3U);
}

TEST_F(ConversationTest, AFabricatedFigureGetsOneCorrectionAndASecondOneIsRefused) {
  struct Case {
    const char* name;
    std::vector<json> steps;
    bool accepted;
  };
  // The notes hold 25 mg, so no cited text supports 50 mg. The two answers are otherwise the same
  // word for word, which leaves the figure alone to decide.
  const auto bad = grounded_answer("Takes 50 mg sertraline each morning.", "S1");
  const auto good = grounded_answer("Takes 25 mg sertraline each morning.", "S1");
  for (const auto& c : {Case{"corrected", {bad, good}, true}, Case{"refused again", {bad, bad}, false}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // The correction is scripted as a second run because the rejected stream is stopped and its
    // worker ends with it. In the second case the same wrong answer returns, and the count of two
    // generations shows that no third try follows.
    build({c.steps[0]}, {{c.steps[1]}});
    session_with_notes();
    auto answer = send(chat(), "What dose?", da::AttachedContextDescriptor::this_session(kSession));
    EXPECT_EQ(generations().size(), 2U) << "exactly one correction round";
    const auto steps = page_.texts("step");
    EXPECT_NE(std::ranges::find(steps, "Refining grounded response"), steps.end());
    if (c.accepted) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message();
      EXPECT_EQ(answer->provenance->corrective_retries, 1);
      EXPECT_EQ(answer->text.find("50 mg"), std::string::npos);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().message(), "The assistant could not complete a valid response. Try again.");
    }
  }
}

TEST_F(ConversationTest, ReadingTheTranscriptOfANotesOnlySessionStillAnswers) {
  // The model asks for a part that a notes-only session does not have. The lookup has to end in a
  // way the model can go on from, not in an error that ends the turn, and it must not mark the
  // attached session as one whose transcript was used.
  const std::string read = std::string(R"({"session_id":")") + kSession + R"(","part":"transcript"})";
  build({step({progress("generating"), call("call-1", "read_session", read), chat_done("")}),
         grounded_answer("Sleep hygiene was agreed.", "S1")});
  add_session(kSession, "Completed", "notes");
  ASSERT_TRUE(exec("UPDATE sessions SET notes='" + kNotes + "' WHERE id='" + kSession + "'"));
  const auto id = chat();
  auto answer = send(id, "What did the session cover?", da::AttachedContextDescriptor::this_session(kSession));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  ASSERT_EQ(answer->sources.size(), 1U);
  EXPECT_FALSE(answer->sources[0].uses_transcript) << "a notes-only session has no transcript to use";
  EXPECT_EQ(stored_messages(id), 2U);
  // And the chat goes on from it.
  build({grounded_answer("Sleep hygiene was agreed.", "S1")});
  auto next = send(id, "Anything else?", std::nullopt, "5a0b9c2e-4f1d-4c3b-9a8e-7d6c5b4a3f22");
  ASSERT_TRUE(next.has_value()) << next.error().message();
}

TEST_F(ConversationTest, AFigureInWordsIsCheckedLikeDigits) {
  struct Case {
    const char* name;
    std::vector<json> steps;
    bool accepted;
  };
  // The notes are set to "Ana slept 6 hours." further down. The word six matches that 6 and
  // passes, while nine finds no 9 in the source and is sent back, so words and digits are compared
  // by value.
  const auto bad = grounded_answer("Ana slept nine hours.", "S1");
  const auto good = grounded_answer("Ana slept six hours.", "S1");
  for (const auto& c : {Case{"corrected", {bad, good}, true}, Case{"refused again", {bad, bad}, false}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    build({c.steps[0]}, {{c.steps[1]}});
    session_with_notes();
    ASSERT_TRUE(exec(std::string("UPDATE sessions SET notes='Ana slept 6 hours.' WHERE id='") + kSession + "'"));
    auto answer = send(chat(), "How long did Ana sleep?", da::AttachedContextDescriptor::this_session(kSession));
    EXPECT_EQ(generations().size(), 2U) << "exactly one correction round";
    if (c.accepted) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message();
      EXPECT_EQ(answer->provenance->corrective_retries, 1);
      EXPECT_EQ(answer->text.find("nine"), std::string::npos);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().message(), "The assistant could not complete a valid response. Try again.");
    }
  }
}

// A claim its citation does not hold, in each wrong form: a name and a medicine the notes lack, a
// figure behind a soft hyphen, in a phrase or a number character, and a look-alike tag in the prose.
// Each gets one correction round: given right, it is accepted; given wrong again, it is refused.
TEST_F(ConversationTest, AClaimTheCitationDoesNotHoldGetsOneCorrectionAndIsThenRefused) {
  struct Case {
    const char* name;
    const char* wrong;
  };
  const Case cases[] = {
      {"a name and a medicine", "Dr Patel prescribed Ana zopiclone."},
      {"a soft hyphen", "Ana slept ni\u00ADne hours a night."},
      {"a dozen", "Ana kept a sleep diary for a dozen nights."},
      {"half past", "Ana went to bed at half past nine."},
      {"a circled figure", "Ana slept \u2468 hours a night."},
      {"a look-alike tag", "Ana slept 6 hours a night \uFF3BS1\uFF3D."},
  };
  const auto good = grounded_answer("Ana slept six hours a night.", "S1");
  for (const auto& c : cases) {
    // Six wrong texts with two endings each make twelve fresh workspaces. The same wrong text
    // comes first in both endings, so acceptance or refusal depends on the correction alone.
    for (const bool corrected : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (corrected ? ", corrected" : ", refused again"));
      TearDown();
      SetUp();
      const auto bad = grounded_answer(c.wrong, "S1");
      build({bad}, {{corrected ? good : bad}});
      session_with_notes();
      ASSERT_TRUE(exec(std::string("UPDATE sessions SET notes='Ana slept 6 hours a night and kept a sleep diary.' "
                                   "WHERE id='") +
                       kSession + "'"));
      auto answer = send(chat(), "How is Ana sleeping?", da::AttachedContextDescriptor::this_session(kSession));
      EXPECT_EQ(generations().size(), 2U) << "exactly one correction round";
      if (corrected) {
        ASSERT_TRUE(answer.has_value()) << answer.error().message();
        EXPECT_EQ(answer->provenance->corrective_retries, 1);
      } else {
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().message(), "The assistant could not complete a valid response. Try again.");
      }
    }
  }
}

TEST_F(ConversationTest, AGeneralQuestionIsAnsweredInPlainTextWithoutRecords) {
  const std::string text = "A short checklist: breathe slowly, then count to ten.";
  build({step({progress("generating"), delta("A short checklist:"), delta(text), chat_done(text)})});
  // The scope has to be widened, as a workspace without records otherwise gets a ready reply and
  // the model is not asked.
  general_scope();
  auto answer = send(chat(), "Give me a calming checklist");
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->text, text);
  EXPECT_TRUE(answer->citations.empty());
  EXPECT_FALSE(page_.texts("chunk").empty()) << "the text streamed";
}

TEST_F(ConversationTest, WithoutRecordsTheWorkspaceOnlyReplyIsGivenWithoutTheModel) {
  build({});
  const auto id = chat();
  auto answer = send(id, "What happened last week?");
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  // rfind with position 0 can match only at the start, so a result of 0 means that the reply
  // begins with this sentence; more may follow it.
  EXPECT_EQ(answer->text.rfind("There are no saved sessions or notes in this workspace yet.", 0), 0U);
  EXPECT_FALSE(answer->provenance.has_value());
  EXPECT_TRUE(generations().empty());
  EXPECT_EQ(stored_messages(id), 2U);
}

TEST_F(ConversationTest, StopMidStreamEndsTheTurnAndKeepsOnlyTheQuestion) {
  enum class Stop { Cancel, Lock, Dies };
  for (const auto how : {Stop::Cancel, Stop::Lock, Stop::Dies}) {
    SCOPED_TRACE(static_cast<int>(how));
    TearDown();
    SetUp();
    // The stream starts and never ends, or the worker dies after its first words.
    auto partial = json{{"reply", json::array({progress("generating"), delta("Breathing exercises")})}};
    // The worker goes by itself after these events, so in this case the test has nothing to wait
    // for or to stop and moves straight on to the join.
    if (how == Stop::Dies) partial["action"] = "die";
    build({partial});
    general_scope();
    const auto id = chat();
    std::optional<Result<da::AssistantMessageView>> answer;
    std::jthread request([&] { answer.emplace(send(id, "Suggest a calming exercise")); });
    if (how != Stop::Dies) {
      // The stop is sent once the first words have reached the page, so it meets a running stream
      // and not a turn that is still being prepared.
      ASSERT_TRUE(page_.wait_for(
          [](const std::string& kind, const auto& e) { return kind == "chunk" && e.text == "Breathing exercises"; }));
      if (how == Stop::Cancel) {
        ASSERT_TRUE(service_->cancel(kRequest));
      } else {
        service_->release_workspace();
      }
    }
    request.join();
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    if (how == Stop::Dies) {
      EXPECT_EQ(answer->error().code(), WorkspaceErrorCode::ModelUnavailable) << answer->error().message();
    } else {
      EXPECT_EQ(answer->error().message(), "The assistant request stopped.");
    }
    EXPECT_EQ(service_->active_turn(), nullptr);
    EXPECT_EQ(stored_messages(id), 1U) << "the question stays without an answer";
  }
}

// The question is in the workspace, and the request record names it, before the model is asked,
// so a run cut short still shows it; a stop after that keeps it and the record goes. A turn refused
// before the model ran takes its question back and leaves the chat as it found it.
TEST_F(ConversationTest, TheQuestionIsKeptFirstAndATurnRefusedBeforeAnyWorkTakesItBack) {
  record_ = dir_ / "assistant-request";
  build({json{{"reply", json::array({progress("generating"), delta("Breathing exercises")})}}});
  general_scope();
  const auto id = chat();
  std::optional<Result<da::AssistantMessageView>> answer;
  std::jthread request([&] { answer.emplace(send(id, "Suggest a calming exercise")); });
  ASSERT_TRUE(page_.wait_for(
      [](const std::string& kind, const auto& e) { return kind == "chunk" && e.text == "Breathing exercises"; }));
  const auto running = vault::assistant::get_assistant_chat(*vault_, id);
  ASSERT_TRUE(running.has_value() && running->has_value());
  ASSERT_EQ((*running)->messages.size(), 1U);
  const auto& question = (*running)->messages[0];
  EXPECT_EQ(question.role, da::AssistantRole::User);
  EXPECT_EQ(question.text, "Suggest a calming exercise");
  {
    std::ifstream file(record_);
    const std::string text(std::istreambuf_iterator<char>(file), {});
    EXPECT_EQ(text, "answer " + id + " " + question.id + "\n");
  }
  ASSERT_TRUE(service_->cancel(kRequest));
  request.join();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_FALSE(std::filesystem::exists(record_)) << "a request that ended leaves no record";
  EXPECT_EQ(stored_messages(id), 1U) << "the question stays without an answer";

  // Too long for the prompt: refused before the model, in a new chat, in this one and in a private one.
  const std::string too_long(200'000, 'a');
  struct Case {
    std::string chat_id;
    std::size_t messages;
    std::string refusal;
  };
  // messages is the count expected after the refusal: 1 for the chat that kept its question from
  // the cancelled request, 0 for the two new ones. The chat that already has a message gets the
  // longer sentence, about continuing.
  const std::vector<Case> cases = {
      {chat(), 0, "Use a shorter message or remove attached context."},
      {id, 1, "Use a shorter message or remove attached context to continue this conversation."},
      {chat(true), 0, "Use a shorter message or remove attached context."},
  };
  for (const auto& [chat_id, messages, refusal] : cases) {
    // Taken before the send, because a first question can change the chat's title and time as well
    // as add a message; taking it back has to undo all three.
    const auto before = service_->get_chat(chat_id);
    ASSERT_TRUE(before.has_value() && before->has_value());
    auto refused = send(chat_id, too_long, std::nullopt, "5a0b9c2e-4f1d-4c3b-9a8e-7d6c5b4a3f22");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), refusal);
    const auto after = service_->get_chat(chat_id);
    ASSERT_TRUE(after.has_value() && after->has_value());
    EXPECT_EQ((*after)->messages.size(), messages) << "the refused question was taken back";
    EXPECT_EQ((*after)->title, (*before)->title);
    EXPECT_EQ((*after)->updated_at, (*before)->updated_at);
    EXPECT_FALSE(std::filesystem::exists(record_));
  }
  EXPECT_EQ(generations().size(), 1U) << "no refused turn reached the model";
}

TEST_F(ConversationTest, ALongChatIsSummarisedOnceAndItsSummaryKept) {
  const std::string summary = "Earlier the clinician asked about sleep routines.";
  // The steps follow the order in which the turn asks: the summary of the older messages first,
  // then the answer that builds on it. Swapped, the summary's text would come back as the answer.
  build({step({delta(summary), chat_done(summary)}),
         step({progress("generating"), delta("Try a slower evening."), chat_done("Try a slower evening.")})});
  general_scope();
  const auto id = chat(true);
  // Three long exchanges: more than the history's budget of 12,000 tokens.
  for (std::uint32_t seq = 0; seq < 6; ++seq) {
    da::AssistantMessageView m;
    m.id = "m" + std::to_string(seq);
    m.chat_id = id;
    m.seq = seq;
    m.role = seq % 2 == 0 ? da::AssistantRole::User : da::AssistantRole::Assistant;
    // A question is 17,000 bytes or 4,250 tokens, an answer 4,000 bytes or 1,000 tokens, so the
    // three exchanges come to 15,750.
    m.text = std::string(seq % 2 == 0 ? 17'000 : 4'000, 'w');
    ASSERT_TRUE(service_->private_chats().append_message(std::move(m)).has_value());
  }
  auto answer = send(id, "What else could help?");
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->text, "Try a slower evening.");
  const auto steps = page_.texts("step");
  EXPECT_NE(std::ranges::find(steps, "Summarising earlier conversation"), steps.end());
  const auto kept = service_->history_summary(id);
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_EQ((*kept)->text, summary);
  // The last two exchanges, m2 to m5, are 10,500 tokens and fit the budget as they are. The first,
  // m0 and m1, would bring the sum to 15,750, so it is summarised and m1 is the last message
  // covered. With m1 alone the sum would be 11,500, but the cut is expected between two exchanges.
  EXPECT_EQ((*kept)->through_message_id, "m1");
  EXPECT_EQ(generations().size(), 2U);
}

TEST_F(ConversationTest, APrivateChatStaysInMemoryAndGoesWithTheWorkspace) {
  build({grounded_answer("Sleep hygiene was agreed.", "S1")});
  session_with_notes();
  const auto id = chat(true);
  auto answer = send(id, "Summarise the agreement", da::AttachedContextDescriptor::this_session(kSession));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(count("SELECT count(*) FROM assistant_messages"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM assistant_chats"), 0);
  auto held = service_->get_chat(id);
  ASSERT_TRUE(held.has_value() && held->has_value());
  EXPECT_EQ((*held)->messages.size(), 2U);
  EXPECT_EQ((*held)->title, "Summarise the agreement");
  // The proof of its citation works from memory as for a saved chat.
  auto proof = service_->citation_proof({id, answer->id, answer->citations.at(0).source_id, false});
  EXPECT_TRUE(proof.has_value()) << proof.error().message();
  service_->release_workspace();
  EXPECT_FALSE(service_->get_chat(id)->has_value());
}

// A lookup that outlives its 30 seconds stops the turn once it has ended, with its own sentence,
// also where the page's reply checks the turn again.
TEST_F(ConversationTest, ARecordLookupPastItsDeadlineStopsTheTurn) {
  ExpiredDeadlines clock;
  deadlines_ = clock.clock();
  const std::string read = std::string(R"({"session_id":")") + kSession + R"(","part":"note"})";
  // The second step is an answer ready to be given. With it in place, the single generation
  // counted below shows that the deadline stopped the turn, and not that the script had run out.
  build({step({progress("generating"), call("call-1", "read_session", read), chat_done("")}),
         grounded_answer("Sleep hygiene was agreed.", "S2")});
  session_with_notes();
  const auto id = chat();
  auto answer = send(id, "What did Ana and I agree about sleep?");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code(), WorkspaceErrorCode::Cancelled);
  EXPECT_EQ(answer.error().message(), "The record lookup stopped. Try a narrower question.");
  EXPECT_EQ(clock.armed, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(30'000)});
  EXPECT_EQ(generations().size(), 1U) << "no generation after the stopped lookup";
  EXPECT_EQ(stored_messages(id), 1U) << "the question stays without an answer";
  EXPECT_EQ(service_->active_turn(), nullptr);
}

// The warm-up takes only an idle engine, at the least urgent class. A lock stops it with its
// sentence; engine work asking meanwhile (a voice check) takes the engine and the warm-up answers
// nothing.
TEST_F(ConversationTest, AWarmUpStopsWithItsSentenceOnLockAndGivesWayToAVoiceCheck) {
  // The worker holds each warm-up until it is asked to stop.
  build({step({}), step({})});
  session_with_notes();
  coordinator_->state().mark_ready(domain::speech::ModelCapability::Summary);
  // Waits until the log holds exactly n warm-ups since build, earlier ones included, which is why
  // the second half asks for 2. By then the worker is holding the warm-up, so the lock or the
  // voice check cannot arrive before there is something to stop.
  const auto warm_ups_seen = [&](std::size_t n) {
    return ondevice::engine::testing::eventually([&] {
      const auto seen = std::ranges::count_if(stand_in_->requests(),
                                              [](const std::string& line) { return line.starts_with("0 warmChat "); });
      return static_cast<std::size_t>(seen) == n;
    });
  };

  std::optional<Status> locked;
  {
    std::jthread warming([&] { locked = service_->prewarm(); });
    ASSERT_TRUE(warm_ups_seen(1));
    EXPECT_EQ(coordinator_->scheduler().active_priority(), std::optional<ondevice::engine::Priority>(11));
    // Pausing the job table is the part of a lock that the warm-up has to notice. The vault itself
    // stays open, and resume_workspace further down makes room for the second warm-up.
    jobs_->pause_workspace();
  }
  ASSERT_TRUE(locked.has_value());
  ASSERT_FALSE(locked->has_value());
  EXPECT_EQ(locked->error().code(), WorkspaceErrorCode::Cancelled);
  EXPECT_EQ(locked->error().message(), "Assistant warming stopped.");
  ASSERT_TRUE(jobs_->resume_workspace().has_value());

  std::optional<Status> preempted;
  {
    std::jthread warming([&] { preempted = service_->prewarm(); });
    ASSERT_TRUE(warm_ups_seen(2));
    // The lower number is the more urgent, so a request at 7 displaces the warm-up at 11.
    // acquire_work returns with the engine handed over, which is why the active priority read next
    // is already 7.
    auto voice = coordinator_->acquire_work(
        {std::nullopt, ondevice::engine::EngineClock::now(), 7, domain::speech::EngineWorkKind::VoiceRecognition}, {},
        [](std::size_t) {});
    ASSERT_TRUE(voice.has_value()) << voice.error().message();
    EXPECT_EQ(coordinator_->scheduler().active_priority(), std::optional<ondevice::engine::Priority>(7));
  }
  ASSERT_TRUE(preempted.has_value());
  // Giving way is not a failure: prewarm returns success here, where the lock made it return
  // Cancelled with a sentence.
  EXPECT_TRUE(preempted->has_value()) << preempted->error().message();
}

}  // namespace
}  // namespace talvorin::services::assistant
