// The summary requests answered by the real worker over its pipes, on a random-weight model.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "protocol/summary_instruction.hpp"
#include "tiny_language_model.hpp"
#include "worker_session.hpp"

namespace speech::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Bytes;
using testing::ResponseFrame;
using testing::WorkerSession;

// Sent as a string inside the request header, not as a nested object, which is what lets a failure
// case below send text that is not JSON at all.
const char* const kSchema =
    R"({"type":"object","properties":{"kind":{"type":"string","enum":["draft","empty"]},"summary":{"type":"string"}},"required":["kind","summary"],"additionalProperties":false})";

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The frame that ends request `id`: anything but its progress and previews.
std::optional<ResponseFrame> final_reply(WorkerSession& worker, const std::string& id, const std::string& type,
                                         const json& header, const Bytes& payload = {}) {
  worker.send(testing::request(id, type, header, payload));
  // A frame without an id or type compares as an empty string, so it never matches a request here.
  // Error frames do match, so callers must check the type themselves. The result is empty if
  // nothing fits within 120 seconds, hence the ASSERT_TRUE before most uses.
  return worker.wait_for(
      [&](const ResponseFrame& f) {
        const auto kind = f.header.value("type", "");
        return f.header.value("id", "") == id && kind != "progress" && kind != "summaryPreview";
      },
      0, std::chrono::seconds(120));
}

class SummaryWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    // Tests in one process share the path, so each relies on the previous TearDown having removed
    // it.
    folder_ = fs::temp_directory_path() / ("talvorin-summary-worker-" + std::to_string(::getpid()));
    testing::write_tiny_model(folder_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  json paths() const { return {{"modelDir", folder_.string()}, {"metalLibrary", "/unused/kernels"}}; }
  fs::path folder_;
};

TEST_F(SummaryWorker, LoadsDraftsWithProgressAndPreviewsAndUnloads) {
  WorkerSession worker({});
  auto loaded = worker.ask("1", "loadSummaryModel", paths());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->header["type"], "summaryModelLoaded");
  // The same folder again keeps the loaded model.
  EXPECT_EQ(worker.ask("2", "loadSummaryModel", paths())->header["type"], "summaryModelLoaded");

  // Marks where the frames of the draft begin, so the scan further down skips the replies to the
  // two loads.
  const std::size_t before = worker.count();
  // Temperature 0 goes with the schema: a schema at 0.5 is one of the refused cases in the next
  // test.
  json parameters = {{"outputSchema", kSchema},   {"maxTokens", 60}, {"temperature", 0},       {"seed", 5},
                     {"precision", "checkpoint"}, {"kvBits", 8},     {"cacheKey", "session-1"}};
  auto text = final_reply(worker, "3", "generateSummary", parameters, text_bytes("Summarise the session."));
  ASSERT_TRUE(text);
  ASSERT_EQ(text->header["type"], "summaryText") << text->text;
  // The draft is JSON text held in a JSON string, so it needs a second parse, which throws if the
  // text was cut short. With random weights the model has learnt no format, so the shape has to
  // come from the schema.
  const auto draft = json::parse(text->header["text"].get<std::string>());
  EXPECT_TRUE(draft.is_object());
  EXPECT_TRUE(draft.contains("kind") && draft.contains("summary"));
  for (const char* key : {"promptTokens", "generatedTokens", "prefillMs", "decodeMs", "loadMs", "grammarSetupMs",
                          "firstTokenMs", "cacheLimitBytes", "reachedTokenLimit"})
    EXPECT_TRUE(text->header.contains(key)) << key;
  EXPECT_GT(text->header["promptTokens"].get<int>(), 0);
  // The object has to be closed within the 60 tokens; a draft stopped by the budget would set this
  // flag.
  EXPECT_EQ(text->header["reachedTokenLimit"], false);

  std::vector<std::string> stages;
  bool previewed = false;
  const auto frames = worker.frames();
  for (std::size_t i = before; i < frames.size(); ++i) {
    const auto& h = frames[i].header;
    if (h["id"] != "3") continue;
    if (h["type"] == "progress") {
      stages.push_back(h["stage"]);
      // Both counts or neither: a stage may come without numbers, but never with half of them.
      EXPECT_EQ(h.contains("completedTokens"), h.contains("totalTokens"));
      if (h["stage"] == "loading_summary_model") {
        EXPECT_EQ(h["totalTokens"], 1);
      }
    }
    if (h["type"] == "summaryPreview") previewed = true;
  }
  // Must stop the test here, as front() and back() on an empty vector are undefined.
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.front(), "loading_summary_model");
  EXPECT_NE(std::ranges::find(stages, "reading_conversation"), stages.end());
  EXPECT_EQ(stages.back(), "writing_draft");
  EXPECT_TRUE(previewed);

  EXPECT_EQ(worker.ask("4", "unloadSummaryModel")->header["type"], "summaryModelUnloaded");
  // The same parameters produced a draft a moment ago, so the refusal can only come from the model
  // being gone. The worker still answers, and then exits with 0.
  auto unloaded = final_reply(worker, "5", "generateSummary", parameters, text_bytes("Again."));
  EXPECT_EQ(unloaded->header["type"], "summaryError");
  EXPECT_EQ(unloaded->header["code"], "invalidRequest");
  EXPECT_EQ(worker.finish(), 0);
}

// One worker takes all the cases in turn, so this also checks that a failed request leaves it able
// to answer the next one. The order of the table matters at its end, where the last case relies on
// the failed load before it.
TEST_F(SummaryWorker, FailuresAnswerWithTheirSummaryCode) {
  const fs::path empty = folder_ / "empty";
  fs::create_directories(empty);
  const json good = {{"maxTokens", 20}, {"temperature", 0}, {"seed", 1}, {"precision", "checkpoint"}};
  struct Case {
    const char* name;
    std::string type;
    json header;
    Bytes payload;
    std::string code;
  };
  // Works on a copy of the accepted header, replacing or adding just the given keys. With
  // maxTokens 1537, for example, the temperature, seed and precision stay valid, so the budget is
  // the one thing left to refuse.
  auto with = [&](json change) {
    json h = good;
    h.update(change);
    return h;
  };
  // In the first payload 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte
  // (0x80 to 0xBF). Readable but unacceptable values answer invalidRequest, while a broken schema
  // or absent parameters answer generationFailed.
  const Case cases[] = {
      {"prompt not UTF-8", "generateSummary", good, Bytes{'a', 0xC3, 0x28}, "invalidRequest"},
      {"budget over the limit", "generateSummary", with({{"maxTokens", 1537}}), text_bytes("x"), "invalidRequest"},
      {"kv bits 4", "generateSummary", with({{"kvBits", 4}}), text_bytes("x"), "invalidRequest"},
      {"schema with temperature", "generateSummary", with({{"outputSchema", kSchema}, {"temperature", 0.5}}),
       text_bytes("x"), "invalidRequest"},
      {"selective float16", "generateSummary", with({{"precision", "selectiveFloat16"}}), text_bytes("x"),
       "invalidRequest"},
      {"schema that is not JSON", "generateSummary", with({{"outputSchema", "{nope"}}), text_bytes("x"),
       "generationFailed"},
      {"parameters missing", "generateSummary", json::object(), text_bytes("x"), "generationFailed"},
      // Last: a failed load leaves no model behind.
      {"no model file",
       "loadSummaryModel",
       {{"modelDir", empty.string()}, {"metalLibrary", ""}},
       {},
       "tokenizerUnavailable"},
      {"no model loaded", "generateSummary", good, text_bytes("x"), "invalidRequest"},
  };
  WorkerSession worker({});
  // Without a loaded model a good request answers invalidRequest too, as the last case shows, so
  // several cases would pass for the wrong reason if this load failed. That is why it is an
  // ASSERT.
  ASSERT_EQ(worker.ask("load", "loadSummaryModel", paths())->header["type"], "summaryModelLoaded");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = final_reply(worker, std::to_string(++n), c.type, c.header, c.payload);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header["type"], "summaryError");
    EXPECT_EQ(reply->header["code"], c.code);
  }
  EXPECT_EQ(worker.finish(), 0);
}

// The conversation's state before its note format, kept by the worker whose cache tiers go by the
// memory the test gives it (the scripted worker: the real worker on the real model code).
class ConversationPrefixWorker : public SummaryWorker {
 protected:
  void SetUp() override {
    SummaryWorker::SetUp();
    // Copied into a string before setenv runs, since setenv may invalidate the pointer getenv
    // returned. TearDown puts the value back for the tests that follow in this process.
    real_ = std::getenv("TALVORIN_SPEECH_WORKER");
    ::setenv("TALVORIN_SPEECH_WORKER", std::getenv("TALVORIN_CHAT_WORKER"), 1);
  }
  void TearDown() override {
    ::setenv("TALVORIN_SPEECH_WORKER", real_.c_str(), 1);
    SummaryWorker::TearDown();
  }
  // The parts that vary come late: prompts with the same second line are identical up to the
  // format text, while a different second line parts them inside the transcript.
  static std::string prompt(const std::string& second_line, const std::string& format) {
    return std::string(talvorin::protocol::kTranscriptDraftPrefix) +
           "L1 C: I slept badly all week.\nL2 T: " + second_line +
           "\nL3 C: Walking in the morning helped a little.\n\n<output-format>\n" + format + "\nReturn the draft.";
  }
  static json draft(std::optional<std::string> key) {
    json h = {
        {"outputSchema", kSchema}, {"maxTokens", 24}, {"temperature", 0}, {"seed", 5}, {"precision", "checkpoint"}};
    // A missing key is sent as an explicit null, not left out of the header.
    h["cacheKey"] = key ? json(*key) : json(nullptr);
    return h;
  }
  // The prompt tokens each guided draft restored instead of reading, in order: read once the
  // worker has exited, so every line of its standard error is there.
  static std::vector<long> restored(WorkerSession& worker) {
    EXPECT_EQ(worker.finish(), 0);
    const std::string text = worker.standard_error();
    const std::regex line("summary: cached_prompt_tokens=([0-9]+)");
    std::vector<long> out;
    // The iterator refers to both the text and the regex, so each needs a named variable that
    // outlives the loop. Group 1 holds the digits alone.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
      out.push_back(std::stol((*it)[1].str()));
    return out;
  }
  std::string real_;
};

constexpr std::uint64_t kGiB = 1073741824ULL;

// Each step sends one draft to the same worker, and the restored counts, compared by step number
// afterwards, show what was kept from the step before.
TEST_F(ConversationPrefixWorker, ASecondDraftOfTheSameConversationRestoresItsStateAtTwentyFourGiB) {
  WorkerSession worker({}, {"TALVORIN_TEST_SUMMARY_MEMORY_BYTES=" + std::to_string(24 * kGiB)});
  ASSERT_EQ(worker.ask("load", "loadSummaryModel", paths())->header["type"], "summaryModelLoaded");
  const std::string first = prompt("What helped?", "Format A: ~100 words.");
  const std::string other_format = prompt("What helped?", "Format B: ~250 words; a longer note.");
  const std::string changed = prompt("What helped you?", "Format B: ~250 words; a longer note.");
  const std::string no_format = std::string(talvorin::protocol::kTranscriptDraftPrefix) + "L1 C: Fine.";
  struct Step {
    std::string prompt;
    std::optional<std::string> key;
  };
  // Steps 3 and 4 go together: session-2 takes the single place, so session-1 finds its
  // conversation gone when it returns. Steps 7 and 9 each drop the state, and the step after them
  // shows the loss.
  const Step steps[] = {
      {first, "session-1"},         // 0: nothing kept yet
      {first, "session-1"},         // 1: the conversation restored
      {other_format, "session-1"},  // 2: another format, the same conversation
      {other_format, "session-2"},  // 3: another key replaces it
      {other_format, "session-1"},  // 4: one conversation is kept, and it was the other
      {changed, "session-1"},       // 5: a changed line
      {changed, "session-1"},       // 6: the changed conversation restored
      {no_format, "session-1"},     // 7: no note format drops it
      {changed, "session-1"},       // 8
      {changed, std::nullopt},      // 9: no key drops it
      {changed, "session-1"},       // 10
      {changed, "session-1"},       // 11: restored, then the model is unloaded
      {changed, "session-1"},       // 12: after the unload
  };
  std::vector<std::string> texts;
  std::vector<long> prompt_tokens;
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(n);
    // Checked before n is incremented for the request id, so the unload falls between steps 11 and
    // 12. Step 12 then restores the instruction text but no longer the conversation.
    if (n == 12) {
      EXPECT_EQ(worker.ask("unload", "unloadSummaryModel")->header["type"], "summaryModelUnloaded");
      ASSERT_EQ(worker.ask("reload", "loadSummaryModel", paths())->header["type"], "summaryModelLoaded");
    }
    auto reply = final_reply(worker, std::to_string(n++), "generateSummary", draft(step.key), text_bytes(step.prompt));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->header["type"], "summaryText") << reply->header.dump();
    texts.push_back(reply->header["text"]);
    prompt_tokens.push_back(reply->header["promptTokens"]);
  }
  // This ends the worker, so it has to wait until all the replies are in.
  const auto reused = restored(worker);
  // Guards the fixed indexes below, which go up to 12.
  ASSERT_EQ(reused.size(), std::size(steps));
  // The instruction text alone, as every draft after the first restores at least.
  const long instruction = reused[3];
  // Step 1 repeats step 0 exactly, so it gives the full conversation count; step 3, under a new
  // key, gives the instruction alone.
  const long conversation = reused[1];
  EXPECT_GT(instruction, 400);
  // The three transcript lines are some 29 tokens.
  EXPECT_GT(conversation, instruction + 20);
  // The format text is still read each time, so the restored part stays short of the whole prompt.
  EXPECT_LT(conversation, prompt_tokens[1]);
  EXPECT_EQ(reused[0], 0);
  EXPECT_EQ(texts[1], texts[0]);  // the restored state stands in for reading it
  EXPECT_EQ(reused[2], conversation);
  // The key changed at 3 and 4, the transcript at 5 and 7, the state had been dropped before 8 and
  // 10, no key was given at 9, and the model was reloaded before 12.
  for (int i : {3, 4, 5, 7, 8, 9, 10, 12}) EXPECT_EQ(reused[i], instruction) << i;
  EXPECT_GT(reused[6], conversation);  // one word more
  EXPECT_EQ(reused[11], reused[6]);
}

TEST_F(ConversationPrefixWorker, BelowTwentyFourGiBNoConversationStateIsKept) {
  // 23 GiB lies just under the conversation tier and 8 GiB under the instruction tier as well.
  // Each size gets a fresh worker, so the first draft starts with nothing to restore.
  for (const std::uint64_t memory : {23 * kGiB, 8 * kGiB}) {
    SCOPED_TRACE(memory);
    WorkerSession worker({}, {"TALVORIN_TEST_SUMMARY_MEMORY_BYTES=" + std::to_string(memory)});
    ASSERT_EQ(worker.ask("load", "loadSummaryModel", paths())->header["type"], "summaryModelLoaded");
    const std::string text = prompt("What helped?", "Format A: ~100 words.");
    // The two requests differ in id alone, the best chance for a kept state to be reused.
    for (const char* id : {"1", "2"}) {
      auto reply = final_reply(worker, id, "generateSummary", draft("session-1"), text_bytes(text));
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->header["type"], "summaryText");
    }
    const auto reused = restored(worker);
    ASSERT_EQ(reused.size(), 2u);
    EXPECT_EQ(reused[0], 0);
    // At 16 GiB and more the instruction text's state is all that is restored; below, nothing.
    if (memory >= 16 * kGiB)
      EXPECT_GT(reused[1], 400);
    else
      EXPECT_EQ(reused[1], 0);
  }
}

}  // namespace
}  // namespace speech::engine
