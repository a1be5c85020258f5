// One whole assistant turn on the real worker's language model with a random-weight model the
// test writes: the desktop counts with the model's own tokenizer, the worker generates, and the
// desktop's checks judge what comes back. The model writes noise, so the turn must end with a
// stored answer or one of the checks' sentences, never hang or stop unexpectedly. The prompt each
// route sends counts on the desktop exactly as many tokens as the worker reads.
#include <gtest/gtest.h>

#include "ondevice/engine/requests/chat_request.hpp"
#include "ondevice/models/model_paths.hpp"
#include "services/assistant/assistant_service.hpp"
#include "services/assistant/prompt.hpp"
#include "services/assistant/routing.hpp"
#include "tests/ondevice/engine/sidecar_fixture.hpp"
#include "tests/ondevice/engine/tiny_model_worker.hpp"
#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/assistant/settings.hpp"

namespace talvorin::services::assistant {
namespace {

constexpr const char* kRequest = "5a0b9c2e-4f1d-4c3b-9a8e-7d6c5b4a3f21";

class AssistantRandomModelTest : public vault::testing::TranscriptsTest {
 protected:
  void TearDown() override {
    if (service_) service_->release_workspace();
    if (coordinator_) coordinator_->state().shut_down();
    TranscriptsTest::TearDown();
  }

  ondevice::engine::testing::TempFolder models_;
  std::shared_ptr<workflow::events::WorkspaceEvents> events_ = std::make_shared<workflow::events::WorkspaceEvents>();
  std::shared_ptr<workflow::jobs::JobManager> jobs_ = workflow::jobs::JobManager::create(events_);
  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator_;
  std::shared_ptr<AssistantService> service_;
};

TEST_F(AssistantRandomModelTest, AGeneralQuestionEndsStoredOrRefusedByTheChecks) {
  coordinator_ = ondevice::engine::testing::tiny_model_worker(models_.path(), jobs_, events_);
  ASSERT_NE(coordinator_, nullptr) << "TALVORIN_SPEECH_BIN names no worker";
  service_ = AssistantService::create({vault_, coordinator_, jobs_, nullptr, {}});
  const auto current = vault::assistant::assistant_settings(*vault_);
  ASSERT_TRUE(current.has_value());
  ASSERT_TRUE(vault::assistant::save_assistant_settings(*vault_, current->revision,
                                                        domain::assistant::AssistantScope::WorkspaceAndGeneral));
  auto chat = service_->create_chat(false);
  ASSERT_TRUE(chat.has_value()) << chat.error().message();

  auto turn = service_->begin(kRequest);
  ASSERT_TRUE(turn.has_value()) << turn.error().message();
  auto answered = AssistantService::own_turn(service_, *turn, [&] {
    return AssistantService::send_message(service_, *turn, {kRequest, chat->id, "Suggest a calming exercise", {}}, {},
                                          {});
  });
  if (answered) {
    EXPECT_FALSE(answered->text.empty());
  } else {
    EXPECT_NE(answered.error().code(), WorkspaceErrorCode::Internal) << answered.error().message();
  }
  EXPECT_EQ(service_->active_turn(), nullptr);
}

// Each route's request (the grounded one with a record lookup already made) counts on the desktop,
// through the same template and the model's own vocabulary, exactly as many tokens as the worker
// reports reading (the total of its prompt reading, as in its wirePromptTokens); each route's own
// texts and tools are recognised for the worker's warm prefix.
TEST_F(AssistantRandomModelTest, EveryRoutesPromptCountsAsManyTokensAsTheWorkerReads) {
  coordinator_ = ondevice::engine::testing::tiny_model_worker(models_.path(), jobs_, events_);
  ASSERT_NE(coordinator_, nullptr) << "TALVORIN_SPEECH_BIN names no worker";
  auto tokenizer = language_model::load_model_tokenizer(ondevice::models::language_model_directory(models_.path()));
  ASSERT_TRUE(tokenizer) << tokenizer.error().message();
  const auto count = counter_of(*tokenizer);
  da::AssistantCitation cited;
  cited.source_id = "S1";
  const da::ToolResultRecord result{"call-1", "S1", "Session 2024-03-05", "Sleep hygiene agreed.\nDiary nightly.",
                                    false};
  for (const auto route : {ChatRoute::Greeting, ChatRoute::WorkspaceOnly, ChatRoute::General,
                           ChatRoute::WorkspaceAndGeneral, ChatRoute::Grounded}) {
    SCOPED_TRACE(static_cast<int>(route));
    const bool grounded = route == ChatRoute::Grounded;
    const auto tools = route_tools(route, false, grounded);
    ASSERT_TRUE(tools);
    auto messages = assemble_chat_messages(route_system(route), grounded ? "Attached: Ana, 2024-03-05" : "", {},
                                           "What did we agree about sleep?  ", {}, {});
    if (grounded) {
      const std::vector<da::ToolCallRecord> calls{
          {"call-1", "read_session", R"({"session_id": "aaaaaaaa-0000-4000-8000-000000000001", "part":"note"})"}};
      messages.push_back({"assistant", "", tool_call_values(calls), std::nullopt, true});
      messages.push_back(tool_message(result, std::vector<da::AssistantCitation>{cited}));
    }
    const auto counted = count.chat(messages, *tools);
    ASSERT_TRUE(counted) << counted.error().message();
    const auto shared = shared_static_system(messages, *tools);
    ASSERT_TRUE(shared);
    EXPECT_EQ(*shared, std::optional<std::string>(route_system(route)));

    ondevice::engine::ChatInput input;
    input.messages = messages_json(messages);
    for (const auto& tool : *tools) input.tools.push_back(tool);
    input.static_system = *shared;
    input.cache_key = kRequest;
    // The worker says how many tokens it reads as it starts reading them; the noise the model
    // would write after that is not waited for.
    std::stop_source stop;
    std::optional<std::uint64_t> read;
    auto generated = ondevice::engine::coordinated_chat(
        coordinator_, input, stop.get_token(), [&](const ondevice::engine::ChatGenerationEvent& event) {
          if (const auto* progress = std::get_if<ondevice::engine::chat_event::PrefillProgress>(&event)) {
            read = progress->total;
            stop.request_stop();
          }
        });
    ASSERT_TRUE(read.has_value()) << (generated ? "" : generated.error().message());
    EXPECT_EQ(*read, *counted);
    if (generated) {
      EXPECT_EQ(generated->generation.done.wire_prompt_tokens, *counted);
    }
  }
}

}  // namespace
}  // namespace talvorin::services::assistant
