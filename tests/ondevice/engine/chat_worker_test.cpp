// The desktop's chat requests against the real `talvorin-speech` on a random-weight model in the
// shipped hybrid layout: the worker choosing its own tokens, and the same worker with a scripted
// assistant for a tool call, its result and the answer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "ondevice/engine/requests/chat_request.hpp"
#include "sidecar_fixture.hpp"
#include "sidecars/speech/tests/tiny_language_model.hpp"

namespace talvorin::ondevice::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the desktop's chat calls through a real worker process and checks what comes back. The
// fixture makes a tiny model and a work folder, and client() starts from whichever worker an
// environment variable names. The scripted test writes its turns first, then warms the model, gets
// a tool call, sends the result back and reads the answer. The other test lets the random model
// choose tokens, so it accepts either an answer or a clean failure. System text, tool and
// conversation key are shared by the inputs, which is what makes reuse between calls possible.
const std::string kSystem = "You answer from the clinician's records.";

// Strict schema: `query` is required and other properties are refused. The warm-up and the chat
// requests both build their tool list from here, so they can't drift apart.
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

class ChatWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    root_ = fs::temp_directory_path() / ("talvorin-chat-round-trip-" + std::to_string(::getpid()));
    // The work folder must exist before script() writes into it, as an output stream doesn't
    // create folders.
    fs::create_directories(root_ / "work");
    ::speech::testing::write_tiny_model(root_ / "summary", {.layers = 4, .architecture = "qwen35"});
  }
  void TearDown() override {
    // The worker is shut down before its folders are removed. A test that stopped before client()
    // has none, hence the check.
    if (client_) client_->shutdown_for_exit();
    // With an error code a failed removal doesn't throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Replaces the fixture's client, so a reference from an earlier call must not be used
  // afterwards.
  SidecarClient& client(const char* variable) {
    const char* program = std::getenv(variable);
    SidecarOptions options;
    options.work_folder = root_ / "work";
    // A missing variable becomes an error of the request that needs the worker, since a path can't
    // be built from a null pointer.
    options.locate_worker = [program]() -> Result<fs::path> {
      if (program == nullptr) return std::unexpected(WorkspaceError::internal("the worker is not set"));
      return fs::path(program);
    };
    options.expected_engine_version = std::string(kExpectedEngineVersion);
    client_ = SidecarClient::create(std::move(options));
    return *client_;
  }
  // The stream is a temporary, so the script is flushed and closed when the statement ends.
  void script(const std::vector<std::string>& turns) {
    std::ofstream(root_ / "work" / "chat-script.json") << json(turns).dump();
  }
  ChatInput input(const std::string& question) const {
    ChatInput in;
    in.messages = json::array({{{"role", "system"}, {"content", kSystem}}, {{"role", "user"}, {"content", question}}});
    in.tools = json::array({search_tool()});
    in.static_system = kSystem;
    // The key release_chat() has to be given later to free this conversation.
    in.cache_key = "conv-1";
    in.thinking_budget = 8;
    in.use_cache = true;
    return in;
  }
  std::string model_dir() const { return (root_ / "summary").string(); }
  // Carries the same system text and tools as input(), with an empty question, so the warmed start
  // matches the prompts that follow.
  WarmChatInput warm_input() const {
    const json payload = {
        {"messages", json::array({{{"role", "system"}, {"content", kSystem}}, {{"role", "user"}, {"content", ""}}})},
        {"tools", json::array({search_tool()})},
        {"requireToolCall", false},
        {"finalAnswerOnly", false},
        {"sourcePermissions", {{"quoteIds", json::array()}, {"proseIds", json::array()}}},
        {"staticSystem", kSystem}};
    return {model_dir(), payload.dump()};
  }

  fs::path root_;
  std::shared_ptr<SidecarClient> client_;
};

TEST_F(ChatWorker, AToolCallItsResultAndTheAnswerReachTheDesktop) {
  // One entry per turn: the first is a complete tool call in the model's own markup, the second
  // the plain answer.
  script({"<tool_call>\n{\"name\": \"search_notes\", \"arguments\": {\"query\":\"sleep\"}}\n</tool_call>",
          "She slept seven hours."});
  auto& worker = client("TALVORIN_CHAT_WORKER");
  ASSERT_TRUE(warm_chat(worker, warm_input(), {}).has_value());

  auto first_input = input("How did she sleep?");
  std::vector<std::string> tool_texts;
  auto first = generate_chat(worker, model_dir(), first_input, {}, [&](const ChatGenerationEvent& e) {
    if (const auto* t = std::get_if<chat_event::ToolProgress>(&e)) tool_texts.push_back(t->text);
  });
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Stops the test here if the list is empty, as the next lines index it.
  ASSERT_EQ(first->tool_calls.size(), 1u);
  EXPECT_EQ(first->tool_calls[0].name, "search_notes");
  // Arguments arrive as compact JSON text, not as a parsed object.
  EXPECT_EQ(first->tool_calls[0].arguments, R"({"query":"sleep"})");
  EXPECT_EQ(first->done.text, "");
  EXPECT_FALSE(tool_texts.empty());

  // Copies the first request and only appends to it. The earlier messages stay the same, so the
  // worker can reuse the prefix checked below.
  auto second_input = first_input;
  const auto& call = first->tool_calls[0];
  second_input.messages.push_back(
      {{"role", "assistant"},
       {"content", first->done.text},
       {"tool_calls", json::array({{{"id", call.id},
                                    {"type", "function"},
                                    {"function", {{"name", call.name}, {"arguments", call.arguments}}}}})}});
  // The id ties the result to the call in the assistant message before it.
  second_input.messages.push_back({{"role", "tool"}, {"content", "Slept seven hours."}, {"tool_call_id", call.id}});
  std::vector<std::string> texts;
  auto second = generate_chat(worker, model_dir(), second_input, {}, [&](const ChatGenerationEvent& e) {
    if (const auto* t = std::get_if<chat_event::Text>(&e)) texts.push_back(t->text);
  });
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->done.text, "She slept seven hours.");
  // Both flags depend on the unchanged start and tools of the second request; altering either in
  // the copy would make the test fail.
  EXPECT_TRUE(second->done.wire_prefix_reused);
  EXPECT_TRUE(second->done.grammar_reused);
  ASSERT_FALSE(texts.empty());
  // Text events carry the whole answer so far, so the last one equals the final text.
  EXPECT_EQ(texts.back(), "She slept seven hours.");
  EXPECT_TRUE(release_chat(worker, "conv-1"));
}

TEST_F(ChatWorker, TheWorkerChoosingItsOwnTokensAnswersOrSaysItCouldNotFinish) {
  auto& worker = client("TALVORIN_SPEECH_BIN");
  ASSERT_TRUE(warm_chat(worker, warm_input(), {}).has_value());
  // Releasing works after a warm-up alone, before a question was asked.
  EXPECT_TRUE(release_chat(worker, "conv-1"));
  // Noise rarely ends a turn by itself: a failed turn says so and its worker is stopped.
  auto generated = generate_chat(worker, model_dir(), input("How did she sleep?"), {}, {});
  if (generated) {
    EXPECT_TRUE(release_chat(worker, "conv-1"));
  } else {
    EXPECT_EQ(generated.error().message(), "The assistant could not finish. Try again.");
    // A failed generation must not leave its process behind for the next request.
    EXPECT_FALSE(worker.worker_pid().has_value());
  }
}

}  // namespace
}  // namespace talvorin::ondevice::engine
