// The language model on llama.cpp, run on small random-weight models the tests write themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "language/language_model_generator.hpp"
#include "protocol/summary_instruction.hpp"
#include "tiny_language_model.hpp"

namespace speech::language {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TinyModelShape;
using testing::write_tiny_model;

// A subset of JSON schema validation: what the test schemas use.
bool validates(const json& value, const json& schema) {
  // An enum is tested first but does not settle the answer: a listed value must still have the
  // declared type.
  if (schema.contains("enum")) {
    bool found = false;
    for (const auto& option : schema["enum"]) found = found || option == value;
    if (!found) return false;
  }
  const std::string type = schema.value("type", "");
  if (type == "object") {
    if (!value.is_object()) return false;
    const json properties = schema.value("properties", json::object());
    // Required names are checked on their own, because the loop below visits only the keys that
    // are present and cannot notice a missing one.
    for (const auto& name : schema.value("required", json::array()))
      if (!value.contains(name.get<std::string>())) return false;
    for (const auto& [key, item] : value.items()) {
      if (!properties.contains(key)) {
        // An unknown key is accepted unless the schema says false, which is the JSON Schema
        // default. The schemas in this file do say false, so an invented key fails.
        if (schema.value("additionalProperties", true) == false) return false;
        continue;
      }
      // Recurses with the property's own schema, so one wrong value deep inside makes the whole
      // document invalid.
      if (!validates(item, properties[key])) return false;
    }
    return true;
  }
  if (type == "array") {
    if (!value.is_array()) return false;
    // The limit is inclusive: with maxItems 3, three sections pass and a fourth fails.
    if (schema.contains("maxItems") && value.size() > schema["maxItems"].get<std::size_t>()) return false;
    for (const auto& item : value)
      if (!validates(item, schema.value("items", json::object()))) return false;
    return true;
  }
  if (type == "string") {
    if (!value.is_string()) return false;
    // maxLength counts characters; the test strings stay in one-byte characters or are checked loosely.
    return !schema.contains("maxLength") ||
           value.get<std::string>().size() <= 4 * schema["maxLength"].get<std::size_t>();
  }
  // The integer test goes by how the number was parsed, so 1 passes and 1.0 does not. The number
  // test below takes both.
  if (type == "integer") return value.is_number_integer();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  // A schema with no type, such as the empty one used for an array without items, accepts any
  // value.
  return true;
}

// Walks the text once and remembers whether it is inside a string. {"a":"x y"} gives false because
// its space lies in a string; {"a": 1} gives true at the space after the colon.
bool whitespace_outside_strings(const std::string& text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash skips the character after it, so an escaped quote does not end the string.
      // Otherwise the text after \" would count as outside, and its spaces would be reported.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      return true;
    }
  }
  return false;
}

// Mixes an enum, a free string and an array without a length limit, so only the token budget can
// stop the random model from writing on.
const char* const kDraftSchema =
    R"({"type":"object","properties":{"kind":{"type":"string","enum":["draft","empty"]},"summary":{"type":"string"},"items":{"type":"array","items":{"type":"string"}}},"required":["kind","summary","items"],"additionalProperties":false})";
// Nested objects in a bounded array: closing this one early means ending a string, an object, the
// array and the outer object in turn.
const char* const kSectionsSchema =
    R"({"type":"object","properties":{"sections":{"type":"array","maxItems":3,"items":{"type":"object","properties":{"title":{"type":"string"},"body":{"type":"string"}},"required":["title","body"],"additionalProperties":false}}},"required":["sections"],"additionalProperties":false})";
// Covers the integer, number and boolean values, which have no closing quote to mark where they
// end.
const char* const kNumbersSchema =
    R"({"type":"object","properties":{"score":{"type":"integer"},"ratio":{"type":"number"},"flag":{"type":"boolean"},"note":{"type":"string"}},"required":["score","ratio","flag","note"],"additionalProperties":false})";
// Covers a string with a length limit and an array whose items come from a fixed list.
const char* const kShortSchema =
    R"({"type":"object","properties":{"title":{"type":"string","maxLength":12},"tags":{"type":"array","items":{"type":"string","enum":["mood","sleep","work"]}}},"required":["title","tags"],"additionalProperties":false})";
// The optional key is listed before the required one, so the grammar must allow "plan" both as the
// first key and after "risk".
const char* const kOptionalSchema =
    R"({"type":"object","properties":{"risk":{"type":"string"},"plan":{"type":"string"}},"required":["plan"],"additionalProperties":false})";

// The layouts the model tests run on: plain attention, and the hybrid of the model we ship, whose
// recurrent layers keep a state that cannot be cut back to a shorter prompt.
struct Layout {
  const char* name;
  TinyModelShape shape;
};
// The names serve as folder names and as the test parameters below, so the three uses must agree.
// The first entry takes the default shape.
const Layout kLayouts[] = {
    {"qwen3", {}},
    {"qwen35", {.layers = 4, .architecture = "qwen35"}},
};

// Writes the models once per suite and leaves loading to each test, so no test sees weights,
// grammars or counters left by another.
class LanguageModelGeneratorTest : public ::testing::Test {
 protected:
  // googletest calls this once for the plain suite and once for the parameterised one derived from
  // it. Suites run one after the other, so both can use the same folder: each writes it anew and
  // removes it at the end.
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() / ("talvorin-summary-test-" + std::to_string(::getpid())));
    for (const Layout& layout : kLayouts) {
      // Two seeds give two sets of random weights in the same layout, so a result does not rest on
      // the habits of one model.
      for (const auto& [name, seed] : {std::pair{"a", 7u}, std::pair{"b", 11u}}) {
        TinyModelShape shape = layout.shape;
        shape.seed = seed;
        write_tiny_model(dir(layout.name, name), shape);
      }
    }
  }
  static fs::path dir(const std::string& layout, const std::string& name) { return *root_ / layout / name; }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*root_, ec);
    delete root_;
  }

  static LanguageModelSettings settings() {
    LanguageModelSettings s;
    s.threads = 1;  // a model this small gains nothing from more, and spinning threads slow a busy machine
    // A short read step makes even modest prompts take several steps, which the progress and
    // cancellation tests need.
    s.prefill_step = 64;
    s.context_tokens = 4096;
    // An unusual value, so that finding it in a result shows it came from these settings.
    s.cache_limit_bytes = 12345;
    return s;
  }
  // Reports a failed load with EXPECT and returns null, since ASSERT cannot be used in a function
  // that returns a value. Callers must assert on the pointer before using it.
  static std::shared_ptr<LanguageModelGenerator> load(const std::string& name = "a",
                                                      const std::string& layout = "qwen3") {
    auto model = LanguageModelGenerator::load(dir(layout, name).string(), "/unused/kernels", settings());
    EXPECT_TRUE(model) << "load failed";
    return model ? *model : nullptr;
  }
  // Leaves the temperature at its default. A request with a schema is refused at 0.2, so guided
  // tests must not raise it.
  static frames::request::GenerateSummary guided(const std::string& schema, std::int64_t budget) {
    frames::request::GenerateSummary p;
    p.output_schema = schema;
    p.max_tokens = budget;
    return p;
  }

  static fs::path* root_;
};

fs::path* LanguageModelGeneratorTest::root_ = nullptr;

// The cases about what the model computes, run on every layout.
class LanguageModelTest : public LanguageModelGeneratorTest, public ::testing::WithParamInterface<std::string> {
 protected:
  fs::path folder(const std::string& name = "a") const { return dir(GetParam(), name); }
  // Hides the fixture's static load, so the same call means the current layout in a TEST_P and
  // qwen3 in a TEST_F.
  std::shared_ptr<LanguageModelGenerator> load(const std::string& name = "a") const {
    return LanguageModelGeneratorTest::load(name, GetParam());
  }
};

// The values must be names from kLayouts, as the model folders are found through them. The
// parameter is also the suffix of the test name, which limits it to characters googletest accepts
// there.
INSTANTIATE_TEST_SUITE_P(Layouts, LanguageModelTest, ::testing::Values("qwen3", "qwen35"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// The second argument is the answer for a failure that carries no language model code. A
// cancellation is one, which is why the cancellation test expects GenerationFailed from here and
// checks the kind separately.
frames::LanguageModelFailure code_of(const frames::Failure& failure) {
  return frames::classify_language_model_failure(failure, frames::LanguageModelFailure::GenerationFailed);
}

TEST_P(LanguageModelTest, GuidedOutputIsCompactJsonThatTheSchemaAccepts) {
  struct Case {
    const char* schema;
    std::vector<std::int64_t> budgets;
  };
  // The small budgets are the hard ones: a random model has no tendency to finish, so the
  // generator must keep enough tokens back to close every open string, array and object. A budget
  // of 20 has to give complete JSON just as 200 does.
  const Case cases[] = {
      {kDraftSchema, {20, 30, 70, 200}},
      {kSectionsSchema, {20, 30, 70, 200}},
      // Four required keys spelt by a random model do not fit in 20 tokens.
      {kNumbersSchema, {30, 70, 200}},
      {kShortSchema, {20, 30, 200}},
      {kOptionalSchema, {20, 30, 200}},
  };
  for (const char* model_name : {"a", "b"}) {
    auto model = load(model_name);
    ASSERT_TRUE(model);
    for (const Case& c : cases) {
      for (std::int64_t budget : c.budgets) {
        if (model_name == std::string("b") && budget > 70) continue;  // the second model checks the reserves
        SCOPED_TRACE(std::string(model_name) + " budget " + std::to_string(budget) + " " + c.schema);
        std::vector<std::string> stages;
        frames::SummaryCallbacks callbacks;
        callbacks.progress = [&](frames::EngineStage stage, std::int64_t, std::int64_t) {
          stages.emplace_back(frames::as_str(stage));
        };
        std::string last_preview;
        // Kept only for the failure message, where it shows how far the draft had come.
        callbacks.preview = [&](const std::string& text) { last_preview = text; };
        auto result =
            model->generate("Summarise the session about sleep and work.", guided(c.schema, budget), callbacks, {});
        ASSERT_TRUE(result) << frames::as_str(code_of(result.error())) << " " << last_preview;
        // With exceptions turned off, bad JSON gives a discarded value, so the test can print the
        // text instead of ending in a throw.
        const auto parsed = json::parse(result->text, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << result->text;
        EXPECT_TRUE(validates(parsed, json::parse(c.schema))) << result->text;
        EXPECT_FALSE(whitespace_outside_strings(result->text)) << result->text;
        EXPECT_LE(result->generated_tokens, budget);
        EXPECT_GT(result->prompt_tokens, 0);
        // The draft must end because the grammar was complete. Running into the budget would mean
        // the text was cut.
        EXPECT_FALSE(result->reached_token_limit);
        EXPECT_EQ(result->cache_limit_bytes, 12345u);
        ASSERT_FALSE(stages.empty());
        // Only the first and last stages are fixed here; the number of reports in between depends
        // on the prompt and the draft.
        EXPECT_EQ(stages.front(), "loading_summary_model");
        EXPECT_EQ(stages.back(), "writing_draft");
      }
    }
  }
}

// The guided shortcut (the best-scored tokens tested first, the rest in tiers) writes what filtering
// the whole vocabulary through the grammar at every token writes, token for token, with a fixed
// seed: before the closing window and in it with its offsets (the last 128 tokens), on two models.
TEST_P(LanguageModelTest, TheGrammarShortcutWritesTheTokensOfTheWholeVocabularysFilter) {
  struct Case {
    const char* model;
    const char* schema;
    std::int64_t budget;
  };
  // A budget of 160 leaves 32 tokens before the 128-token closing window, so both phases are
  // compared. A budget of 30 lies wholly inside the window.
  const Case cases[] = {
      {"a", kDraftSchema, 160},
      {"a", kShortSchema, 30},
      {"b", kSectionsSchema, 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " budget " + std::to_string(c.budget) + " " + c.schema);
    auto model = load(c.model);
    // The reference differs from the fast model in this one setting. It reads the same folder and
    // gets the same request and seed, so any difference comes from the shortcut.
    LanguageModelSettings whole = settings();
    whole.whole_vocabulary_grammar = true;
    auto reference = LanguageModelGenerator::load(folder(c.model).string(), "/unused/kernels", whole);
    ASSERT_TRUE(model);
    ASSERT_TRUE(reference);
    auto request = guided(c.schema, c.budget);
    request.seed = 7;
    const auto fast = model->generate("Summarise the session about sleep and work.", request, {}, {});
    const auto full = (*reference)->generate("Summarise the session about sleep and work.", request, {}, {});
    ASSERT_TRUE(fast) << frames::as_str(code_of(fast.error()));
    ASSERT_TRUE(full) << frames::as_str(code_of(full.error()));
    // The count is compared as well as the text, because the same text can be spelt with different
    // tokens.
    EXPECT_EQ(fast->generated_tokens, full->generated_tokens);
    EXPECT_EQ(fast->text, full->text);
  }
}

TEST_P(LanguageModelTest, TheLargestBudgetEndsWithTheGrammar) {
  auto model = load();
  ASSERT_TRUE(model);
  // 1536 is the largest budget a request may ask for; 1537 is refused in the bounds test.
  auto result = model->generate("Summarise the session.", guided(kDraftSchema, 1536), {}, {});
  ASSERT_TRUE(result) << frames::as_str(code_of(result.error()));
  const auto parsed = json::parse(result->text, nullptr, false);
  // Text that does not parse gives a discarded value, which is not an object and fails here too,
  // so no separate check is needed.
  EXPECT_TRUE(validates(parsed, json::parse(kDraftSchema))) << result->text;
  EXPECT_FALSE(whitespace_outside_strings(result->text)) << result->text;
}

TEST_F(LanguageModelGeneratorTest, RequestsOutsideTheBoundsAreRefusedBeforeAnyModelWork) {
  auto model = load();
  ASSERT_TRUE(model);
  const std::string prompt = "Summarise.";
  struct Case {
    const char* name;
    std::string prompt;
    frames::request::GenerateSummary p;
  };
  // Starts from a request with a valid budget and changes only what the case is about, so the
  // refusal can be traced to that change.
  auto with = [](auto change) {
    frames::request::GenerateSummary p;
    p.max_tokens = 10;
    change(p);
    return p;
  };
  // The size cases are one past their limits: 2 MiB is 2,097,152 bytes and the prompt has
  // 2,097,153, and 32 KiB is 32,768 bytes and the schema has 32,769. The NaN case matters because
  // a NaN is neither below nor above a bound.
  const Case cases[] = {
      {"empty prompt", "", with([](auto&) {})},
      {"prompt over 2 MiB", std::string(2097153, 'a'), with([](auto&) {})},
      {"no tokens", prompt, with([](auto& p) { p.max_tokens = 0; })},
      {"too many tokens", prompt, with([](auto& p) { p.max_tokens = 1537; })},
      {"kv bits 4", prompt, with([](auto& p) { p.kv_bits = 4; })},
      {"temperature 1.5", prompt, with([](auto& p) { p.temperature = 1.5F; })},
      {"temperature not a number", prompt, with([](auto& p) { p.temperature = std::nanf(""); })},
      {"negative temperature", prompt, with([](auto& p) { p.temperature = -0.1F; })},
      {"schema with temperature", prompt, with([](auto& p) {
         p.output_schema = kDraftSchema;
         p.temperature = 0.2F;
       })},
      {"empty schema", prompt, with([](auto& p) { p.output_schema = ""; })},
      {"schema over 32 KiB", prompt, with([](auto& p) { p.output_schema = std::string(32769, ' '); })},
      {"selective float16", prompt,
       with([](auto& p) { p.precision = talvorin::protocol::LanguageModelPrecision::SelectiveFloat16; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = model->generate(c.prompt, c.p, {}, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(code_of(result.error()), frames::LanguageModelFailure::InvalidRequest);
  }
  // Loading the generator does not bring in the weights, and none of the refusals above did
  // either. The check must come before the accepted request below, which loads them.
  EXPECT_FALSE(model->weights_resident());

  // Negative zero counts as zero with a schema.
  auto accepted = model->generate(prompt, with([](auto& p) {
                                    p.output_schema = kOptionalSchema;
                                    p.max_tokens = 40;
                                    // -0.0F compares equal to 0 and is not less than it, while its
                                    // sign bit is set. A check on the sign bit would refuse it
                                    // together with the -0.1 above.
                                    p.temperature = -0.0F;
                                  }),
                                  {}, {});
  EXPECT_TRUE(accepted) << frames::as_str(code_of(accepted.error()));
}

TEST_F(LanguageModelGeneratorTest, ThePromptAndTheBudgetMustFitTheContextAllowance) {
  auto model = load();
  ASSERT_TRUE(model);
  std::string prompt;
  for (int i = 0; i < 48000; ++i) prompt += " note";
  auto tokens = model->prompt_tokens(prompt);
  ASSERT_TRUE(tokens);
  const auto n = static_cast<std::int64_t>(tokens->size());
  // Makes sure the budget below is a legal one. With n above the allowance minus 1536, allowance -
  // n + 1 is at most 1536, so the request cannot be refused as InvalidRequest and the length check
  // must answer.
  ASSERT_GT(n, LanguageModelGenerator::kContextAllowance - 1536);
  frames::request::GenerateSummary p;
  // Prompt and budget together are exactly one token over the allowance.
  p.max_tokens = LanguageModelGenerator::kContextAllowance - n + 1;
  auto too_long = model->generate(prompt, p, {}, {});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(code_of(too_long.error()), frames::LanguageModelFailure::TooLong);

  // Exactly the allowance passes the check: the stop requested beforehand is what ends it.
  p.max_tokens = LanguageModelGenerator::kContextAllowance - n;
  std::stop_source stop;
  stop.request_stop();
  // Ending as Cancelled and not TooLong proves that the length check passed, without spending the
  // time to read such a long prompt.
  auto fits = model->generate(prompt, p, {}, stop.get_token());
  ASSERT_FALSE(fits);
  EXPECT_EQ(fits.error().kind, frames::FailureKind::Cancelled);
}

TEST_P(LanguageModelTest, CancellationStopsAtEveryPhaseAndTheModelStaysUsable) {
  auto model = load();
  ASSERT_TRUE(model);
  std::string long_prompt;
  // The prompt is far longer than the 64-token read step, so there is a point part of the way
  // through it at which to stop.
  for (int i = 0; i < 300; ++i) long_prompt += "The client talked about sleep. ";
  struct Case {
    const char* name;
    std::string stage;  // the stop comes with the first report of this stage
    std::optional<std::string> schema;
  };
  // The cases share one model, so each one also shows that the cancellation before it left the
  // generator able to start again.
  const Case cases[] = {
      {"while loading", "loading_summary_model", kDraftSchema},
      {"while reading the prompt", "reading_conversation", kDraftSchema},
      {"while writing a guided draft", "writing_draft", kDraftSchema},
      {"while writing freely", "writing_draft", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    frames::SummaryCallbacks callbacks;
    callbacks.progress = [&](frames::EngineStage stage_value, std::int64_t completed, std::int64_t) {
      const std::string_view stage = frames::as_str(stage_value);
      // A reading report with 0 completed is only the start of the phase. Waiting for a larger
      // value puts the stop after some of the prompt has been read.
      if (stage == c.stage && (stage != "reading_conversation" || completed > 0)) stop.request_stop();
    };
    frames::request::GenerateSummary p;
    p.output_schema = c.schema;
    p.max_tokens = 400;
    // A schema requires temperature 0, while the free draft samples at 0.8.
    p.temperature = c.schema ? 0.0F : 0.8F;
    auto result = model->generate(long_prompt, p, callbacks, stop.get_token());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, frames::FailureKind::Cancelled);
    // A cancellation has no code of its own, so the classifier falls back. Callers must look at
    // the kind to recognise it.
    EXPECT_EQ(code_of(result.error()), frames::LanguageModelFailure::GenerationFailed);
  }

  // Unloaded after a cancelled run, the model loads again on the next draft.
  model->unload();
  EXPECT_FALSE(model->weights_resident());
  auto again = model->generate("Summarise.", guided(kDraftSchema, 40), {}, {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(model->weights_resident());
  // Freeing the working memory keeps the weights; the next draft creates it again.
  model->release_working_memory();
  EXPECT_FALSE(model->working_memory_resident());
  EXPECT_TRUE(model->weights_resident());
  auto after_release = model->generate("Summarise.", guided(kDraftSchema, 40), {}, {});
  ASSERT_TRUE(after_release);
  // The working memory is rebuilt, not restored. The equal text shows that the draft depends on
  // nothing the release threw away.
  EXPECT_EQ(after_release->text, again->text);
}

TEST_P(LanguageModelTest, TheInstructionStateIsSavedOnceAndRestoredWithTheSameDraft) {
  // The prompt has to begin with the exact shared prefix, since that is the part whose state is
  // saved. The transcript after it differs from one draft to the next.
  const std::string prompt = std::string(talvorin::protocol::kTranscriptDraftPrefix) +
                             "L1 C: I slept badly all week.\nL2 T: What helped?\n<output-format>\nJSON\n";
  // Declared before the models so that it is destroyed after them, because their settings hold a
  // plain pointer to it.
  SummaryInstructionCache cache;
  auto with_memory = [&](std::uint64_t bytes) {
    auto s = settings();
    // Sets the memory size the generator goes by, so the test does not depend on the machine: 32
    // GiB keeps the state and 8 GiB drops it.
    s.physical_memory_bytes = bytes;
    s.instruction_cache = &cache;
    auto model = LanguageModelGenerator::load(folder().string(), "/unused/kernels", s);
    EXPECT_TRUE(model);
    return model ? *model : nullptr;
  };
  constexpr std::uint64_t G = 1073741824ULL;
  // The drafts only need to be compared: a short one shows the same as a long one.
  constexpr std::int64_t kBudget = 20;
  auto model = with_memory(32 * G);
  ASSERT_TRUE(model);
  auto tokens = model->prompt_tokens(prompt);
  ASSERT_TRUE(tokens);
  auto count = model->instruction_token_count(prompt, *tokens);
  ASSERT_TRUE(count);
  EXPECT_GT(*count, 400);
  // The saved part must be shorter than the prompt, so that something is left to read after a
  // restore.
  EXPECT_LT(*count, static_cast<std::int64_t>(tokens->size()));

  // Reading the whole prompt, then restoring the saved state, gives the same greedy draft.
  auto first = model->generate(prompt, guided(kDraftSchema, kBudget), {}, {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(cache.has_entry());
  EXPECT_EQ(cache.entry()->tokens.size(), static_cast<std::size_t>(*count));
  EXPECT_FALSE(cache.entry()->state.empty());
  // The field after "checkpoint" follows the request's key-value bits: 0 here, where none are set,
  // and 8 in the quantised draft below. States of different settings therefore never match.
  EXPECT_EQ(cache.entry()->signature, "e87f176479d0855a907a41277aca2f8ee7a09523:checkpoint:0:21:default");
  // The buffer's address is remembered to tell whether the entry was replaced. Comparing contents
  // would not do, as saving the same state again would give the same bytes.
  const auto* saved = cache.entry()->state.data();
  std::vector<std::pair<std::int64_t, std::int64_t>> reading;
  frames::SummaryCallbacks callbacks;
  callbacks.progress = [&](frames::EngineStage stage, std::int64_t done, std::int64_t total) {
    if (stage == frames::EngineStage::ReadingConversation) reading.emplace_back(done, total);
  };
  auto second = model->generate(prompt, guided(kDraftSchema, kBudget), callbacks, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, first->text);
  EXPECT_EQ(cache.entry()->state.data(), saved);  // restored, not saved again
  ASSERT_GE(reading.size(), 2u);
  // The first report is the start; the second is already at the full instruction length. Reading
  // in 64-token steps could not reach more than 400 tokens in one report, so the prefix was
  // restored.
  EXPECT_EQ(reading[1].first, *count);

  // A model loaded afresh for the same folder uses the same entry.
  auto reloaded = with_memory(32 * G);
  auto third = reloaded->generate(prompt, guided(kDraftSchema, kBudget), {}, {});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->text, first->text);
  EXPECT_EQ(cache.entry()->state.data(), saved);

  // One byte changed: no instruction state, and the entry stays.
  std::string changed = prompt;
  // The changed byte lies within the fixed prefix, so the prompt no longer starts with the known
  // instruction and its count is 0.
  changed[3] = 'X';
  auto other_tokens = model->prompt_tokens(changed);
  EXPECT_EQ(*model->instruction_token_count(changed, *other_tokens), 0);
  ASSERT_TRUE(model->generate(changed, guided(kDraftSchema, kBudget), {}, {}));
  EXPECT_EQ(cache.entry()->state.data(), saved);

  // Another key-value setting replaces the entry.
  auto quantised = guided(kDraftSchema, kBudget);
  quantised.kv_bits = 8;
  ASSERT_TRUE(model->generate(prompt, quantised, {}, {}));
  EXPECT_EQ(cache.entry()->signature, "e87f176479d0855a907a41277aca2f8ee7a09523:checkpoint:8:21:default");

  // Below 16 GiB the state is dropped, and the draft is the same without it.
  auto small = with_memory(8 * G);
  auto uncached = small->generate(prompt, guided(kDraftSchema, kBudget), {}, {});
  ASSERT_TRUE(uncached);
  EXPECT_FALSE(cache.has_entry());
  EXPECT_EQ(uncached->text, first->text);
}

// The saved state stands in for reading its prefix: the next token's logits after restoring it
// and reading the rest equal those of reading everything, for prefixes on either side of the
// 512-token read step and one spanning two steps.
TEST_P(LanguageModelTest, ARestoredStateGivesTheLogitsOfAFullRead) {
  auto s = settings();
  // Matches the 512-token step around which the prefixes below are chosen.
  s.prefill_step = 512;
  auto loaded = LanguageModelGenerator::load(folder().string(), "/unused/kernels", s);
  ASSERT_TRUE(loaded);
  auto model = *loaded;
  std::vector<std::int32_t> tokens(969);
  // Builds ids directly, without a tokenizer, spread over 100 to 20099: i = 0 gives 100, i = 1
  // gives 8019 and i = 3 gives 3857. 7919 shares no factor with 20000, so none of the 969 ids
  // repeats.
  for (std::size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<std::int32_t>(100 + (i * 7919) % 20000);
  // 511, 512 and 513 lie just before, on and just after the step boundary; 949 takes a full step
  // and 437 tokens more. The longest prompt is 949 + 20 = 969 tokens, the whole array.
  for (const std::int64_t prefix : {1, 511, 512, 513, 949}) {
    SCOPED_TRACE(prefix);
    const std::vector<std::int32_t> prompt(tokens.begin(), tokens.begin() + prefix + 20);
    // With no prefix and no entry this is a plain read, the reference for the two that follow.
    auto full = model->read_prompt(prompt, 0, nullptr);
    ASSERT_TRUE(full);
    SummaryInstructionCache::Entry entry;
    // The same call does both jobs: given an empty entry it reads the prefix and fills the entry,
    // and given the filled one it restores. The value in restored, 0 or the prefix length, tells
    // which happened.
    auto saving = model->read_prompt(prompt, prefix, &entry);
    ASSERT_TRUE(saving);
    EXPECT_EQ(saving->restored, 0);
    ASSERT_EQ(entry.tokens.size(), static_cast<std::size_t>(prefix));
    auto restored = model->read_prompt(prompt, prefix, &entry);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->restored, prefix);
    ASSERT_EQ(restored->logits.size(), full->logits.size());
    // Exactly the logits of the read that saved the state, which took the same steps after it.
    EXPECT_EQ(restored->logits, saving->logits);
    // A read in plain 512-token steps differs only by the rounding of other batch shapes (up to a
    // few parts in a thousand on this noisy model); a state restored wrongly is far off.
    float worst = 0, largest = 0;
    for (std::size_t i = 0; i < full->logits.size(); ++i) {
      worst = std::max(worst, std::abs(restored->logits[i] - full->logits[i]));
      largest = std::max(largest, std::abs(full->logits[i]));
    }
    // The bound is relative to the largest logit: if that were 10, a difference of up to 0.2 would
    // pass.
    EXPECT_LE(worst, 0.02F * largest);
  }
}

TEST_F(LanguageModelGeneratorTest, GrammarsAreCompiledOncePerSchemaAndTheLeastRecentGoesFirst) {
  auto model = load();
  ASSERT_TRUE(model);
  auto draft = [&](const std::string& schema) {
    auto result = model->generate("Go.", guided(schema, 20), {}, {});
    EXPECT_TRUE(result);
  };
  // The second draft with the same schema must find the compiled grammar, so the count stays at 1.
  draft(kDraftSchema);
  draft(kDraftSchema);
  EXPECT_EQ(model->grammar_compilations(), 1u);
  std::vector<std::string> schemas;
  // The six schemas differ only in the key name, k0 to k5, which is enough to make each a separate
  // grammar.
  for (int i = 0; i < 6; ++i)
    schemas.push_back(R"({"type":"object","properties":{"k)" + std::to_string(i) +
                      R"(":{"type":"integer"}},"required":["k)" + std::to_string(i) +
                      R"("],"additionalProperties":false})");
  for (int i = 0; i < 5; ++i) draft(schemas[static_cast<std::size_t>(i)]);  // six cached: draft + 5
  EXPECT_EQ(model->grammar_compilations(), 6u);
  draft(kDraftSchema);  // now the most recent
  draft(schemas[5]);    // evicts schemas[0]
  // The sixth new schema is the seventh compilation. By then the draft schema has been used again,
  // so schemas[0] is the least recent of the six cached and makes room.
  EXPECT_EQ(model->grammar_compilations(), 7u);
  draft(kDraftSchema);
  // No new compilation, so the use just before the eviction did protect this schema. Evicting by
  // age of entry would have dropped it, as it was compiled first.
  EXPECT_EQ(model->grammar_compilations(), 7u);
  draft(schemas[0]);
  // schemas[0] has to be compiled again, which confirms that it was the one evicted.
  EXPECT_EQ(model->grammar_compilations(), 8u);
  // An unload forgets them.
  model->unload();
  draft(kDraftSchema);
  EXPECT_EQ(model->grammar_compilations(), 9u);
}

TEST_P(LanguageModelTest, FreeDraftsFollowTheSeedAndReportTheBudget) {
  auto model = load();
  ASSERT_TRUE(model);
  frames::request::GenerateSummary p;
  p.max_tokens = 40;
  p.temperature = 0.9F;
  p.seed = 1234;
  std::vector<std::string> previews;
  frames::SummaryCallbacks callbacks;
  callbacks.preview = [&](const std::string& text) { previews.push_back(text); };
  auto first = model->generate("Summarise.", p, callbacks, {});
  ASSERT_TRUE(first);
  auto second = model->generate("Summarise.", p, {}, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(first->text, second->text);
  // Without a schema no grammar ends the draft, so this one runs to its budget of 40 tokens and
  // reports the limit as reached.
  EXPECT_EQ(first->generated_tokens, 40);
  EXPECT_TRUE(first->reached_token_limit);
  // No schema means no grammar to prepare, so the time must be exactly 0.
  EXPECT_EQ(first->grammar_setup_ms, 0);
  ASSERT_GE(previews.size(), 2u);
  // The last preview must hold the complete text, so that a reader following the previews misses
  // nothing at the end.
  EXPECT_EQ(previews.back(), first->text);
  // dump() throws on invalid UTF-8. A character can be spread over several tokens, so a preview
  // sent in the middle of one would fail here.
  for (const auto& preview : previews) EXPECT_NO_THROW((void)json(preview).dump());
  p.seed = 99;
  auto other = model->generate("Summarise.", p, {}, {});
  ASSERT_TRUE(other);
  EXPECT_NE(other->text, first->text);
}

TEST_F(LanguageModelGeneratorTest, LoadingNeedsOneModelFileWithATokenizerAndTemplate) {
  const fs::path base = *root_ / "load";
  fs::create_directories(base / "empty");
  fs::create_directories(base / "two");
  // Links stand in for copies of a large file. Both lead to the same valid model, so the refusal
  // can come only from there being two.
  fs::create_symlink(dir("qwen3", "a") / "model.gguf", base / "two" / "one.gguf");
  fs::create_symlink(dir("qwen3", "a") / "model.gguf", base / "two" / "two.gguf");
  fs::create_directories(base / "garbage");
  std::ofstream(base / "garbage" / "model.gguf") << "not a model";
  // The last argument is the chat template. Leaving it empty gives a model that is complete apart
  // from that.
  write_tiny_model(base / "no-template", TinyModelShape{}, "ggml-vocab-qwen35.gguf", "");
  write_tiny_model(base / "left-out", TinyModelShape{.architecture = "llama"});
  struct Case {
    const char* name;
    fs::path folder;
  };
  const Case cases[] = {
      {"no folder", base / "missing"},
      {"no model file", base / "empty"},
      {"two model files", base / "two"},
      {"not a model", base / "garbage"},
      {"no chat template", base / "no-template"},
      {"an architecture the worker's llama.cpp leaves out", base / "left-out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = LanguageModelGenerator::load(c.folder.string(), "", settings());
    ASSERT_FALSE(model);
    // All of these are found while loading the generator, before any draft is asked for, and share
    // one code.
    EXPECT_EQ(code_of(model.error()), frames::LanguageModelFailure::TokenizerUnavailable);
  }
  auto model = load();
  ASSERT_TRUE(model);
  // A loaded model is reused only when both the folder and the kernel library are the same, so
  // each is changed on its own.
  EXPECT_TRUE(model->matches(dir("qwen3", "a").string(), "/unused/kernels"));
  EXPECT_FALSE(model->matches(dir("qwen3", "b").string(), "/unused/kernels"));
  EXPECT_FALSE(model->matches(dir("qwen3", "a").string(), "/other"));
}

TEST(SummaryJson, CompleteObjectsAndCompactGrammars) {
  // Spaces around the object are allowed; what counts is that there is exactly one complete
  // object. The refused list below has other JSON values, an object cut short, two objects and
  // empty text.
  for (const char* yes : {"{}", R"({"a":[1,2]})", " {\"a\":1} "}) EXPECT_TRUE(is_complete_json_object(yes)) << yes;
  for (const char* no : {"[]", "\"text\"", "{\"a\":", "{} {}", "", "1"})
    EXPECT_FALSE(is_complete_json_object(no)) << no;
  auto grammar = compact_json_grammar(kDraftSchema);
  ASSERT_TRUE(grammar);
  // The grammar's space rule must match nothing but the empty string. This is what keeps guided
  // drafts free of whitespace outside strings, and leaves a random model no way to spend its
  // budget on blanks.
  EXPECT_NE(grammar->find("space ::= \"\"\n"), std::string::npos) << *grammar;
  auto numbers = compact_json_grammar(kNumbersSchema);
  ASSERT_TRUE(numbers);
  // The exponent is held to two digits, so a number cannot go on for ever there.
  EXPECT_NE(numbers->find("[eE] [-+]? [0-9]{1,2}"), std::string::npos) << *numbers;
  // A schema that is not JSON gives no grammar and is reported as a failure.
  EXPECT_FALSE(compact_json_grammar("{not json"));
}

}  // namespace
}  // namespace speech::language
