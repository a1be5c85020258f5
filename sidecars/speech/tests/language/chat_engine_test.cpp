// The assistant's turns on small random-weight models in the shipped hybrid layout and the plain
// one, with scripted token choices where a flow must be deterministic.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "chat_script.hpp"
#include "language/chat/chat_engine.hpp"
#include "language/language_model_generator.hpp"
#include "tiny_language_model.hpp"

namespace speech::language::chat {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Code = frames::LanguageModelFailure;
using testing::ChatScript;
using testing::TinyModelShape;

constexpr std::uint64_t kGiB = 1ULL << 30;
// Used both as the static system text and as the first message of a payload. The two have to
// agree: a warm-up whose system message differs is refused.
const std::string kSystem = "You answer from the clinician's records.";
// The arguments carry no spaces because a test compares them byte for byte with what the engine
// reports. The call satisfies the schema of search_tool below.
const std::string kCall =
    "<tool_call>\n{\"name\": \"search_notes\", \"arguments\": {\"query\":\"sleep\"}}\n</tool_call>";

// Declares one function with a single required string and no further properties. A call of any
// other name, such as delete_all, is undeclared for a turn that offers only this tool.
json search_tool() {
  return {{"type", "function"},
          {"function",
           {{"name", "search_notes"},
            {"parameters",
             {{"type", "object"},
              {"properties", {{"query", {{"type", "string"}}}}},
              {"required", json::array({"query"})},
              {"additionalProperties", false}}}}}};
}

// One model shape to run the whole suite on. The name serves as the model's folder, as the test's
// suffix and as the printed parameter.
struct Layout {
  const char* name;
  TinyModelShape shape;
};
const Layout kLayouts[] = {{"qwen3", {}}, {"qwen35", {.layers = 4, .architecture = "qwen35"}}};
// GoogleTest finds this overload by argument type and prints the name in place of the raw bytes of
// the struct.
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

// Collects what a turn streams. The sink's callbacks hold a pointer to this object, so it has to
// stay in place and alive until the turn returns.
struct Captured {
  std::vector<StreamFrame> frames;
  std::vector<ToolCallFrame> calls;
  std::function<void(const StreamFrame&)> on_frame;
  ChatSink sink() {
    ChatSink s;
    s.frame = [this](const StreamFrame& f) {
      frames.push_back(f);
      // The hook runs after the frame is stored, so a test that cancels from it still finds that
      // frame in the list.
      if (on_frame) on_frame(f);
      return frames::ok();
    };
    s.tool_call = [this](const ToolCallFrame& c) {
      calls.push_back(c);
      return frames::ok();
    };
    return s;
  }
  // Picks out the text frames in the order they came. Each one holds the whole answer so far, not
  // just the newest piece.
  std::vector<std::string> deltas() const {
    std::vector<std::string> out;
    for (const auto& f : frames)
      if (f.kind == StreamFrame::Kind::Text) out.push_back(f.text);
    return out;
  }
};

class ChatEngineTest : public ::testing::TestWithParam<Layout> {
 protected:
  // The model files are written once for the suite and only read by the tests. The process id in
  // the folder name keeps test processes running side by side from overwriting or deleting each
  // other's files.
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() / ("talvorin-chat-engine-" + std::to_string(::getpid())));
    for (const Layout& l : kLayouts) testing::write_tiny_model(*root_ / l.name, l.shape);
  }
  static void TearDownTestSuite() {
    // With an error code, a failed removal is ignored and does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(*root_, ec);
    delete root_;
  }
  // Each test gets a freshly loaded model, so no conversation, prefix or counter carries over from
  // another test. At 8 GiB the engine keeps two conversations.
  void SetUp() override { load(8 * kGiB); }
  // Replaces the model, and with it everything its engine had cached. The memory size is passed in
  // as a setting, so how many conversations stay does not depend on the machine running the test.
  void load(std::uint64_t memory) {
    LanguageModelSettings s;
    s.threads = 1;
    s.prefill_step = 64;
    s.context_tokens = 4096;
    s.physical_memory_bytes = memory;
    // The local copy lets the factory share ownership of the script without holding the fixture.
    // It is the same object that turn appends to, so scripts added after loading are visible to
    // the token chooser.
    auto script = script_;
    s.chat_tokens = [script] { return std::make_unique<testing::ScriptedTokens>(script); };
    auto loaded = LanguageModelGenerator::load((*root_ / GetParam().name).string(), "/unused", s);
    ASSERT_TRUE(loaded);
    model_ = *loaded;
  }
  ChatEngine& engine() { return model_->chat_engine(); }

  // Puts the system message first, so the messages a test passes start at index 1: in a continued
  // conversation the user is messages[1] and the assistant's reply messages[2].
  static ChatPayload payload(std::vector<MessageWire> rest, std::vector<json> tools = {search_tool()}) {
    ChatPayload p;
    p.static_system = kSystem;
    p.messages.push_back({"system", kSystem, std::nullopt, std::nullopt});
    for (auto& m : rest) p.messages.push_back(std::move(m));
    p.tools = std::move(tools);
    return p;
  }
  static MessageWire user(const std::string& text) { return {"user", text, std::nullopt, std::nullopt}; }
  // Two turns that leave the key alone belong to the same conversation. Caching is on, and the
  // small reasoning budget is raised or lowered by the tests that depend on it.
  static ChatParameters parameters(const std::string& key = "conv-1", std::int64_t max = 200) {
    ChatParameters p;
    p.cache_key = key;
    p.max_tokens = max;
    p.thinking_budget = 8;
    p.use_cache = true;
    return p;
  }
  // The script must be queued before generate runs, since the turn's tokens are chosen from it.
  // One call queues one script, which keeps scripts and turns in step.
  frames::Result<ChatResult> turn(const std::string& script, const ChatPayload& p, const ChatParameters& params,
                                  Captured& out, std::stop_token stop = {}) {
    script_->turns.push_back(script);
    return engine().generate(p, params, out.sink(), stop);
  }

  static fs::path* root_;
  std::shared_ptr<ChatScript> script_ = std::make_shared<ChatScript>();
  std::shared_ptr<LanguageModelGenerator> model_;
};
fs::path* ChatEngineTest::root_ = nullptr;

TEST_P(ChatEngineTest, AToolCallItsResultAndTheAnswerContinueOneConversation) {
  Captured first;
  auto p1 = payload({user("How did she sleep?")});
  auto called = turn(kCall, p1, parameters(), first);
  ASSERT_TRUE(called) << static_cast<int>(called.error().code);
  EXPECT_EQ(called->text, "");
  ASSERT_EQ(called->tool_calls.size(), 1u);
  ASSERT_EQ(first.calls.size(), 1u);
  EXPECT_EQ(first.calls[0].name, "search_notes");
  EXPECT_EQ(first.calls[0].arguments, R"({"query":"sleep"})");
  EXPECT_EQ(first.calls[0].call_id.size(), 36u);
  // The script contains no id, so the engine makes one. The streamed call and the returned call
  // must share it, because the tool's result refers back to the call by this id.
  EXPECT_EQ(called->tool_calls[0].id, first.calls[0].call_id);
  // There is no earlier turn to continue yet, and no grammar has been compiled for these tools.
  EXPECT_FALSE(called->wire_prefix_reused);
  EXPECT_TRUE(called->reused_cache);  // from the static system turn
  EXPECT_FALSE(called->grammar_reused);
  EXPECT_EQ(engine().static_prefix_builds(), 1u);
  EXPECT_EQ(engine().cached_keys(), std::vector<std::string>{"conv-1"});
  bool tool_text = false;
  for (const auto& f : first.frames) tool_text = tool_text || f.kind == StreamFrame::Kind::Prefix;
  EXPECT_TRUE(tool_text);

  // The desktop sends back what the turn stored, the result, and nothing else changed.
  auto p2 = p1;
  // The assistant message repeats the first turn's outcome exactly, an empty text and the same
  // calls with their ids. A difference here would make the stored conversation a miss.
  p2.messages.push_back({"assistant", "", called->tool_calls, std::nullopt});
  p2.messages.push_back({"tool", "Slept seven hours.", std::nullopt, first.calls[0].call_id});
  Captured second;
  auto answered = turn("She slept seven hours.", p2, parameters(), second);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->text, "She slept seven hours.");
  EXPECT_TRUE(answered->wire_prefix_reused);
  EXPECT_TRUE(answered->grammar_reused);
  // A reused grammar costs no compile time, so this must be exactly zero and not merely small.
  EXPECT_EQ(answered->grammar_compile_ms, 0u);
  EXPECT_GT(answered->first_token_ms, 0u);
  EXPECT_LE(answered->prompt_tokens, answered->wire_prompt_tokens);
  const auto deltas = second.deltas();
  ASSERT_FALSE(deltas.empty());
  EXPECT_EQ(deltas.back(), "She slept seven hours.");
  // Since each text frame repeats the answer so far, it must begin with the one before it; text
  // already shown is never taken back.
  for (std::size_t i = 1; i < deltas.size(); ++i) EXPECT_TRUE(deltas[i].starts_with(deltas[i - 1]));
  ASSERT_FALSE(second.frames.empty());
  EXPECT_EQ(second.frames.front().kind, StreamFrame::Kind::Progress);
  EXPECT_EQ(second.frames.front().stage, talvorin::protocol::ChatProgressStage::Loading);
}

TEST_P(ChatEngineTest, AnswersThatCannotStandFailTheTurnAndLeaveNoEntry) {
  struct Case {
    const char* name;
    std::string script;
    bool require_call;
    std::vector<json> tools;
    std::int64_t max_tokens;
    Code code;
  };
  // Five valid calls, so the number of calls is what fails the turn. The row allows 400 tokens
  // where most allow 200, and its code, OutputLimit, differs from the GenerationFailed of the row
  // whose text runs out of budget.
  const std::string five = kCall + "\n" + kCall + "\n" + kCall + "\n" + kCall + "\n" + kCall;
  const std::string other = "<tool_call>\n{\"name\": \"delete_all\", \"arguments\": {}}\n</tool_call>";
  const Case cases[] = {
      {"text where a call is required", "Just text.", true, {search_tool()}, 200, Code::GenerationFailed},
      {"a call of an undeclared tool", other, false, {search_tool()}, 200, Code::GenerationFailed},
      {"a call without declared tools", kCall, false, {}, 200, Code::OutputLimit},
      {"a fifth call", five, false, {search_tool()}, 400, Code::OutputLimit},
      {"the budget runs out", "one two three four five six seven eight nine ten", false, {}, 4, Code::GenerationFailed},
      {"a reasoning end in the answer", "Fine </think> done", false, {}, 200, Code::GenerationFailed},
      {"a blank answer", "  \n ", false, {}, 200, Code::GenerationFailed},
      {"reasoning left open", "<think>still going", false, {}, 200, Code::GenerationFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = payload({user("Question?")}, c.tools);
    auto params = parameters("failing", c.max_tokens);
    // Wide enough that the script "<think>still going" ends before the budget would close the
    // reasoning for it. With a budget of 3, as in a later test, open reasoning is closed and the
    // turn succeeds.
    params.thinking_budget = 64;
    // A good turn first, so that the failing one has an entry to lose.
    Captured good;
    ASSERT_TRUE(turn("Fine.", p, params, good));
    // Exactly one entry also shows that the previous row's failure left nothing behind, since all
    // rows use the same key.
    ASSERT_EQ(engine().cached_keys().size(), 1u);
    auto next = p;
    next.messages.push_back({"assistant", "Fine.", std::nullopt, std::nullopt});
    next.messages.push_back(user("And then?"));
    // Set for the second turn only, because the good turn answers in plain text and would fail if
    // a call were required.
    next.require_tool_call = c.require_call;
    Captured out;
    auto failed = turn(c.script, next, params, out);
    ASSERT_FALSE(failed);
    EXPECT_EQ(static_cast<Code>(failed.error().code), c.code);
    // The failed turn stores nothing and also removes the entry that the good turn had left under
    // the same key.
    EXPECT_TRUE(engine().cached_keys().empty());
  }
}

TEST_P(ChatEngineTest, TextMayFollowAToolCallAndAnotherCallIsCheckedAgain) {
  Captured out;
  // The line break right after the first call is dropped from the text, while the one before the
  // second call stays: the result is "Looking that up." and a line break.
  auto done = turn(kCall + "\nLooking that up.\n" + kCall, payload({user("Q")}), parameters(), out);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->tool_calls.size(), 2u);
  EXPECT_EQ(done->text, "Looking that up.\n");
  Captured refused;
  // Ordinary text between two calls must not switch off the check of tool names. The first call is
  // valid, so the refusal is due to the second.
  auto bad = turn(kCall + "\nThen <tool_call>\n{\"name\": \"delete_all\", \"arguments\": {}}\n</tool_call>",
                  payload({user("R")}), parameters("other"), refused);
  ASSERT_FALSE(bad);
  EXPECT_EQ(static_cast<Code>(bad.error().code), Code::GenerationFailed);
}

TEST_P(ChatEngineTest, TheThinkingBudgetClosesReasoning) {
  auto params = parameters();
  // The script reasons for six words and never closes its tag. The engine has to end the reasoning
  // once the budget is spent and still produce an answer.
  params.thinking_budget = 3;
  params.precision = talvorin::protocol::LanguageModelPrecision::Float16;
  Captured out;
  auto done = turn("<think>first second third fourth fifth sixth", payload({user("Q")}, {}), params, out);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->precision, talvorin::protocol::LanguageModelPrecision::Float16) << "the turn's own precision";
  EXPECT_GE(done->thinking_tokens, 3u);
  EXPECT_FALSE(done->text.empty());
  // Neither the tag nor the reasoning may reach the final text, and the loop below holds the
  // streamed text to the same rule.
  EXPECT_EQ(done->text.find("<think>"), std::string::npos);
  EXPECT_EQ(done->text.find("first"), std::string::npos);
  for (const auto& d : out.deltas()) EXPECT_EQ(d.find("first"), std::string::npos);

  // A short turn leaves its answer 128 tokens, whatever the budget.
  params.thinking_budget = 64;
  // 140 - 128 leaves 12 tokens for reasoning, well under the budget of 64. The check below allows
  // up to 19, which leaves a little room for closing the reasoning.
  params.max_tokens = 140;
  std::string reasoning = "<think>";
  // Forty words, so the reasoning would run well past the allowed count if only the budget of 64
  // limited it.
  for (int i = 0; i < 40; ++i) reasoning += " thought";
  Captured short_turn;
  auto shortened = turn(reasoning, payload({user("Q")}, {}), params, short_turn);
  ASSERT_TRUE(shortened);
  EXPECT_LT(shortened->thinking_tokens, 20u);
  EXPECT_FALSE(shortened->text.empty());
}

TEST_P(ChatEngineTest, ConversationsStayWhileTheyFitAndLeaveByAgeOrRelease) {
  // Key, question and answer all contain the same name, so the continuations further down can
  // rebuild what conversation "c" stored.
  auto ask = [&](const std::string& key) {
    Captured out;
    auto done = turn("Answer for " + key + ".", payload({user("Q " + key)}, {}), parameters(key), out);
    EXPECT_TRUE(done);
  };
  ask("a");
  ask("b");
  ask("c");  // 8 GiB: two kept, the oldest leaves
  // Keys are listed oldest first, so the order is checked as well as which ones remain.
  auto keys = engine().cached_keys();
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "c"}));
  EXPECT_GT(engine().snapshot_bytes("c"), 0u);

  // Misses: the same messages again, a changed assistant text, another tool order.
  auto base = payload({user("Q c")}, {});
  auto continued = base;
  continued.messages.push_back({"assistant", "Answer for c.", std::nullopt, std::nullopt});
  continued.messages.push_back(user("More"));
  auto changed = continued;
  changed.messages[2].content = "Answer for c!";
  Captured out;
  // The same question again, without the earlier answer, does not count as a continuation. The
  // turn starts afresh and its answer "x." replaces what was stored for "c".
  auto same = turn("x.", base, parameters("c"), out);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->wire_prefix_reused);
  auto base_again = continued;  // base's answer is now "x."
  base_again.messages[2].content = "x.";
  // The stored answer is now "x." while the payload says "Answer for c!", so the history does not
  // match and cannot be reused.
  auto differs = turn("y.", changed, parameters("c"), out);
  ASSERT_TRUE(differs);
  EXPECT_FALSE(differs->wire_prefix_reused);

  // A continued conversation without cache use neither reads nor stores.
  auto off = parameters("b");
  off.use_cache = false;
  auto uncached = turn("z.", continued, off, out);
  ASSERT_TRUE(uncached);
  EXPECT_FALSE(uncached->wire_prefix_reused);

  // A named release removes one conversation and leaves the others; a release without a key
  // removes them all.
  engine().release(std::string("b"));
  EXPECT_EQ(engine().cached_keys(), std::vector<std::string>{"c"});
  engine().release(std::nullopt);
  EXPECT_TRUE(engine().cached_keys().empty());
  EXPECT_FALSE(model_->has_cached_chat());

  // Four times the memory keeps four conversations where 8 GiB kept two. Of the five asked here,
  // only the first leaves.
  load(32 * kGiB);
  for (const char* key : {"1", "2", "3", "4", "5"}) ask(key);
  EXPECT_EQ(engine().cached_keys(), (std::vector<std::string>{"2", "3", "4", "5"}));
}

TEST_P(ChatEngineTest, ToolOrderIsPartOfTheConversation) {
  // A copy with another name and the same schema, so the two tools can be told apart only by name
  // and position.
  json other = search_tool();
  other["function"]["name"] = "read_note";
  Captured out;
  auto p = payload({user("Q")}, {search_tool(), other});
  ASSERT_TRUE(turn("A.", p, parameters(), out));
  auto next = p;
  next.messages.push_back({"assistant", "A.", std::nullopt, std::nullopt});
  next.messages.push_back(user("R"));
  // Everything else is a correct continuation of the stored turn, so only the swapped order can
  // explain the miss. The grammar is not reused either: it depends on the order of the tools too.
  std::swap(next.tools[0], next.tools[1]);
  auto reordered = turn("B.", next, parameters(), out);
  ASSERT_TRUE(reordered);
  EXPECT_FALSE(reordered->wire_prefix_reused);
  EXPECT_FALSE(reordered->grammar_reused);
}

TEST_P(ChatEngineTest, CancellingMidStreamEndsTheTurnWithoutAnEntry) {
  std::stop_source stop;
  Captured out;
  // Cancels from inside the stream as soon as the first text frame arrives, while the script still
  // has words left.
  out.on_frame = [&](const StreamFrame& f) {
    if (f.kind == StreamFrame::Kind::Text) stop.request_stop();
  };
  auto done = turn("Some words that keep coming one after another.", payload({user("Q")}, {}), parameters(), out,
                   stop.get_token());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, frames::FailureKind::Cancelled);
  EXPECT_TRUE(engine().cached_keys().empty());
  // One frame and no more: the engine must notice the stop before it sends the next text frame.
  EXPECT_EQ(out.deltas().size(), 1u);
}

TEST_P(ChatEngineTest, ARestoredPrefixGivesTheLogitsOfAFullRead) {
  const auto tokens = engine().render(payload({user("How was the week?")}).messages, {search_tool()});
  ASSERT_TRUE(tokens);
  const auto system = engine().system_turn_tokens(kSystem, {search_tool()});
  ASSERT_TRUE(system);
  // The system turn has to be a strict beginning of the full prompt, token for token. Otherwise a
  // state saved after it could not be continued with the remaining tokens.
  ASSERT_LT(system->size(), tokens->size());
  EXPECT_TRUE(std::equal(system->begin(), system->end(), tokens->begin()));
  // The same prompt is read twice, once with 0 for no saved prefix and once split where the system
  // turn ends.
  auto full = engine().read_with_snapshot(*tokens, 0);
  auto restored = engine().read_with_snapshot(*tokens, system->size());
  ASSERT_TRUE(full);
  ASSERT_TRUE(restored);
  float worst = 0, largest = 0;
  for (std::size_t i = 0; i < full->size(); ++i) {
    worst = std::max(worst, std::abs((*restored)[i] - (*full)[i]));
    largest = std::max(largest, std::abs((*full)[i]));
  }
  // The tolerance scales with the largest logit of the full read, since random weights give the
  // values no fixed size: if that is 10, a difference of 0.2 is still accepted.
  EXPECT_LE(worst, 0.02F * largest);
}

TEST_P(ChatEngineTest, AWarmUpBuildsThePrefixAndGrammarOnce) {
  // A valid warm-up has the system message and one empty user message. The bad payloads below each
  // break one part of this shape.
  ChatPayload warm = payload({user("")});
  ASSERT_TRUE(engine().warm(warm, talvorin::protocol::LanguageModelPrecision::Checkpoint, std::nullopt, {}));
  // The second call is identical and must find both the prefix and the grammar, so the two
  // counters below stay at 1.
  ASSERT_TRUE(engine().warm(warm, talvorin::protocol::LanguageModelPrecision::Checkpoint, std::nullopt, {}));
  EXPECT_EQ(engine().static_prefix_builds(), 1u);
  EXPECT_EQ(engine().grammar_compilations(), 1u);
  ASSERT_TRUE(engine().warm(warm, talvorin::protocol::LanguageModelPrecision::Checkpoint, 8, {}));
  EXPECT_EQ(engine().static_prefix_builds(), 2u);  // other key-value bits, another prefix

  Captured out;
  auto done = turn("Hello.", payload({user("Hi")}), parameters(), out);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->grammar_reused);
  // The real turn finds its prefix among the two already built, so the count does not move.
  EXPECT_EQ(engine().static_prefix_builds(), 2u);

  struct Bad {
    const char* name;
    ChatPayload p;
  };
  // Three copies of the accepted payload with one change each: a user text, a third message, and a
  // system message that differs from static_system.
  ChatPayload content = warm, three = warm, other = warm;
  content.messages[1].content = "x";
  three.messages.push_back(user(""));
  other.messages[0].content = "Another system text.";
  for (const Bad& b : {Bad{"user content", content}, Bad{"three messages", three}, Bad{"another system", other}}) {
    SCOPED_TRACE(b.name);
    auto refused = engine().warm(b.p, talvorin::protocol::LanguageModelPrecision::Checkpoint, std::nullopt, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(static_cast<Code>(refused.error().code), Code::InvalidRequest);
  }
  std::stop_source cancelled;
  // The stop is requested before the call, and the arguments are those that succeeded at the
  // start. A cancelled warm-up therefore fails even when its prefix and grammar have been built
  // already.
  cancelled.request_stop();
  auto stopped =
      engine().warm(warm, talvorin::protocol::LanguageModelPrecision::Checkpoint, std::nullopt, cancelled.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, frames::FailureKind::Cancelled);
}

TEST_P(ChatEngineTest, APromptPastTheContextIsTooLong) {
  std::string words;
  // 34,000 repetitions make a text of 68,000 characters, while the fixture sets context_tokens to
  // 4096. The turn has to be refused with TooLong and not have its prompt cut to fit.
  for (int i = 0; i < 34000; ++i) words += " w";
  Captured out;
  auto done = turn("x", payload({user(words)}, {}), parameters("long", 1536), out);
  ASSERT_FALSE(done);
  EXPECT_EQ(static_cast<Code>(done.error().code), Code::TooLong);
}

// Runs every test above once for each layout. GoogleTest accepts only letters, digits and
// underscores in these suffixes and needs them to be unique, which a new layout's name has to
// respect.
INSTANTIATE_TEST_SUITE_P(Layouts, ChatEngineTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace speech::language::chat
