// The assistant's requests answered by the worker over its pipes on a random-weight model: the
// real worker deciding its own tokens, and the same worker with a scripted assistant for flows
// that must come out the same every time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "tiny_language_model.hpp"
#include "worker_session.hpp"

namespace speech::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Bytes;
using testing::ResponseFrame;
using testing::WorkerSession;

// Sent twice by conversation(), as the first message and as staticSystem. Both come from this
// constant, so the two cannot drift apart.
const std::string kSystem = "You answer from the clinician's records.";
// A complete scripted turn in the tool-call markup. The arguments inside are what the streamed
// call must hand back, character for character.
const std::string kCall =
    "<tool_call>\n{\"name\": \"search_notes\", \"arguments\": {\"query\":\"sleep\"}}\n</tool_call>";

// The schema requires a query string and forbids other properties, so the arguments in kCall fit
// it: one key, "query", with a string value.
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

// Callers pass just the turns after the system message, which is put in front here. The result is
// plain JSON, so a test can change one field afterwards, as the refusal test does with
// requireToolCall.
json conversation(json messages, json tools = json::array({search_tool()})) {
  json all = json::array({{{"role", "system"}, {"content", kSystem}}});
  for (auto& m : messages) all.push_back(m);
  return {{"messages", all},
          {"tools", tools},
          {"requireToolCall", false},
          {"finalAnswerOnly", false},
          {"sourcePermissions", {{"quoteIds", json::array()}, {"proseIds", json::array()}}},
          {"staticSystem", kSystem}};
}

// The conversation travels as the frame's payload, not in its header, so the dumped text is turned
// into raw bytes.
Bytes bytes_of(const json& j) {
  const std::string text = j.dump();
  return Bytes(text.begin(), text.end());
}

// The default key lets two requests of one test share a conversation, which the reuse checks in
// the scripted test depend on. Tests that need a shorter run or an illegal limit change maxTokens.
json chat_header(const std::string& key = "conv-1", int max_tokens = 200) {
  return {{"cacheKey", key},  {"maxTokens", max_tokens},   {"thinkingBudget", 8},
          {"useCache", true}, {"precision", "checkpoint"}, {"kvBits", nullptr}};
}

// The frame that ends request `id`: anything but its streamed frames.
std::optional<ResponseFrame> final_reply(WorkerSession& worker, const std::string& id, const std::string& type,
                                         const json& header, const Bytes& payload = {}) {
  // Each id may be used once per session: the wait below looks from the first frame on, so a
  // repeated id would match the older reply.
  worker.send(testing::request(id, type, header, payload));
  return worker.wait_for(
      [&](const ResponseFrame& f) {
        // value() with a default keeps a frame that lacks the key from throwing inside the
        // predicate.
        const auto kind = f.header.value("type", "");
        const bool streamed =
            kind == "chat.progress" || kind == "chat.delta" || kind == "chat.tool_progress" || kind == "chat.tool_call";
        return f.header.value("id", "") == id && !streamed;
      },
      0, std::chrono::seconds(120));
}

// Takes what has already arrived and does not wait, so call it after final_reply has returned for
// the same id. The headers keep their order of arrival, and no match gives an empty list.
std::vector<json> frames_of(WorkerSession& worker, const std::string& id, const std::string& type) {
  std::vector<json> out;
  for (const auto& f : worker.frames())
    if (f.header.value("id", "") == id && f.header.value("type", "") == type) out.push_back(f.header);
  return out;
}

// Gives each test a freshly written four-layer model and removes it afterwards. The worker reads
// it through the folder named in paths().
class ChatWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side from writing into each other's
    // model.
    folder_ = fs::temp_directory_path() / ("talvorin-chat-worker-" + std::to_string(::getpid()));
    testing::write_tiny_model(folder_, {.layers = 4, .architecture = "qwen35"});
  }
  void TearDown() override {
    // The overload taking an error code does not throw on a file system error, so a failed
    // clean-up cannot fail the test.
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  json paths() const { return {{"modelDir", folder_.string()}, {"metalLibrary", "/unused/kernels"}}; }
  fs::path folder_;
};

// The worker's own choices on noise: whatever it writes, each request ends with its one reply.
TEST_F(ChatWorker, TheRealWorkerAnswersEveryChatRequest) {
  WorkerSession worker({});
  // Before a model is loaded a turn is refused; a release is answered all the same.
  auto early = final_reply(worker, "0", "chat.generate", chat_header(),
                           bytes_of(conversation({{{"role", "user"}, {"content", "Q"}}})));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->header["type"], "summaryError");
  EXPECT_EQ(early->header["code"], "invalidRequest");
  EXPECT_EQ(worker.ask("0b", "chat.release", {{"cacheKey", "conv-1"}})->header["type"], "chat.released");

  ASSERT_EQ(worker.ask("1", "loadSummaryModel", paths())->header["type"], "summaryModelLoaded");
  // A warm-up carries one user message with empty content. The refusal test below sends the same
  // request type with a real question and expects invalidRequest.
  auto warmed = worker.ask("2", "warmChat", {{"precision", "checkpoint"}, {"kvBits", nullptr}},
                           bytes_of(conversation({{{"role", "user"}, {"content", ""}}})));
  ASSERT_TRUE(warmed);
  EXPECT_EQ(warmed->header["type"], "chatWarmed");

  // Twelve tokens keep the run short, since random weights may never reach a proper end.
  auto done = final_reply(worker, "3", "chat.generate", chat_header("conv-1", 12),
                          bytes_of(conversation({{{"role", "user"}, {"content", "How did she sleep?"}}})));
  ASSERT_TRUE(done);
  const std::string type = done->header["type"];
  // Random weights decide which of the two endings comes, so both pass. If it is an error it must
  // be generationFailed, because the request itself was well formed.
  ASSERT_TRUE(type == "chat.done" || type == "summaryError") << type;
  if (type == "summaryError") {
    EXPECT_EQ(done->header["code"], "generationFailed");
  }
  const auto progress = frames_of(worker, "3", "chat.progress");
  ASSERT_FALSE(progress.empty());
  // The loading stage is reported first even though request 1 has already loaded the model.
  EXPECT_EQ(progress.front()["stage"], "loading");
  // Without a cacheKey the release is still answered in the same way.
  EXPECT_EQ(worker.ask("4", "chat.release", json::object())->header["type"], "chat.released");
  EXPECT_EQ(worker.finish(), 0);
}

// Points TALVORIN_SPEECH_WORKER at the scripted program for the length of one test. The swap
// happens in SetUp, so it is in place before the test body starts its WorkerSession.
class ScriptedChatWorker : public ChatWorker {
 protected:
  void SetUp() override {
    ChatWorker::SetUp();
    const char* real = std::getenv("TALVORIN_SPEECH_WORKER");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv
    // changes the same variable.
    real_ = real ? real : "";
    ::setenv("TALVORIN_SPEECH_WORKER", std::getenv("TALVORIN_CHAT_WORKER"), 1);
  }
  // Puts the real worker back, so that later tests in this process do not run the scripted one.
  void TearDown() override {
    ::setenv("TALVORIN_SPEECH_WORKER", real_.c_str(), 1);
    ChatWorker::TearDown();
  }
  // Builds one NAME=value environment entry whose value is a JSON array, with one element for each
  // turn the assistant is to write. With two elements the first chat.generate gets the first and
  // the next one gets the second.
  static std::string script(std::vector<std::string> turns) { return "TALVORIN_CHAT_SCRIPT=" + json(turns).dump(); }
  std::string real_;
};

// Two requests under the same cache key: the first ends in a tool call, the second sends the call
// and its result back and gets the answer.
TEST_F(ScriptedChatWorker, AToolCallThenTheAnswerStreamAndContinue) {
  WorkerSession worker({}, {script({kCall, "She slept seven hours."})});
  ASSERT_EQ(worker.ask("1", "loadSummaryModel", paths())->header["type"], "summaryModelLoaded");
  const json question = {{"role", "user"}, {"content", "How did she sleep?"}};
  auto called = final_reply(worker, "2", "chat.generate", chat_header(), bytes_of(conversation({question})));
  ASSERT_TRUE(called);
  ASSERT_EQ(called->header["type"], "chat.done") << called->header.dump();
  // The whole scripted turn was call markup, so nothing is left over as visible text.
  EXPECT_EQ(called->header["text"], "");
  EXPECT_EQ(called->header["rejectedCalls"], 0);
  EXPECT_EQ(called->header["recoveredCalls"], 0);
  const auto calls = frames_of(worker, "2", "chat.tool_call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["name"], "search_notes");
  // The arguments arrive as a string containing JSON, not as an object, and can therefore be
  // compared as text.
  EXPECT_EQ(calls[0]["arguments"], R"({"query":"sleep"})");
  EXPECT_FALSE(frames_of(worker, "2", "chat.tool_progress").empty());

  // The worker chose this id. It goes into both the stored call and the tool result, which is how
  // the two are paired.
  const std::string id = calls[0]["callId"];
  // The first turn as a client would store it, with the arguments text exactly as received. The
  // second conversation thus begins with the same system message and question as the first, as the
  // expected wirePrefixReused needs.
  const json stored = {
      {"role", "assistant"},
      {"content", ""},
      {"tool_calls", json::array({{{"id", id},
                                   {"type", "function"},
                                   {"function", {{"name", "search_notes"}, {"arguments", calls[0]["arguments"]}}}}})}};
  const json result = {{"role", "tool"}, {"content", "Slept seven hours."}, {"tool_call_id", id}};
  auto answered =
      final_reply(worker, "3", "chat.generate", chat_header(), bytes_of(conversation({question, stored, result})));
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->header["type"], "chat.done") << answered->header.dump();
  EXPECT_EQ(answered->header["text"], "She slept seven hours.");
  EXPECT_EQ(answered->header["wirePrefixReused"], true);
  EXPECT_EQ(answered->header["grammarReused"], true);
  EXPECT_EQ(answered->header["precision"], "checkpoint");
  // Timings, sizes and counts vary between runs and machines, so just their presence is checked.
  for (const char* key : {"promptTokens", "wirePromptTokens", "generatedTokens", "firstTokenMs", "totalMs", "prefillMs",
                          "decodeMs", "grammarCompileMs", "thinkingTokens", "peakRssBytes", "reusedCache"})
    EXPECT_TRUE(answered->header.contains(key)) << key;
  const auto deltas = frames_of(worker, "3", "chat.delta");
  ASSERT_FALSE(deltas.empty());
  // The last delta holds the whole answer, not just its final piece.
  EXPECT_EQ(deltas.back()["text"], "She slept seven hours.");
  EXPECT_NE(worker.standard_error().find("talvorin-speech: info: chat prompt_tokens="), std::string::npos);

  EXPECT_EQ(worker.ask("4", "chat.release", {{"cacheKey", "conv-1"}})->header["type"], "chat.released");
  EXPECT_EQ(worker.finish(), 0);
}

TEST_F(ScriptedChatWorker, RefusalsAnswerWithTheirSummaryCode) {
  // One scripted turn is enough for four cases, as one of them is expected to get as far as
  // generating.
  WorkerSession worker({}, {script({"Text where a call is required."})});
  ASSERT_EQ(worker.ask("1", "loadSummaryModel", paths())->header["type"], "summaryModelLoaded");
  const json question = {{"role", "user"}, {"content", "Q"}};
  // The script answers with plain text while this conversation demands a call, so the failure
  // comes from the generation and not from the request.
  json required = conversation({question});
  required["requireToolCall"] = true;
  json bad_header = chat_header();
  // 1537 is refused, while the 200 of the other chat cases is accepted.
  bad_header["maxTokens"] = 1537;
  struct Case {
    const char* name;
    std::string type;
    json header;
    json payload;
    std::string code;
  };
  const Case cases[] = {
      {"a refused script", "chat.generate", chat_header(), required, "generationFailed"},
      {"too many tokens", "chat.generate", bad_header, conversation({question}), "invalidRequest"},
      {"a payload without permissions", "chat.generate", chat_header(), json{{"messages", json::array()}},
       "invalidRequest"},
      {"a warm-up with a question",
       "warmChat",
       {{"precision", "checkpoint"}},
       conversation({question}),
       "invalidRequest"},
  };
  // Id 1 went to the model load. The increment comes before use, so the four cases run as 2 to 5.
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = final_reply(worker, std::to_string(++n), c.type, c.header, bytes_of(c.payload));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header["type"], "summaryError");
    EXPECT_EQ(reply->header["code"], c.code);
  }
  // Four refusals in a row leave the worker answering and able to exit normally.
  EXPECT_EQ(worker.finish(), 0);
}

}  // namespace
}  // namespace speech::engine
