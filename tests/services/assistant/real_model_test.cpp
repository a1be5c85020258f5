// One whole assistant turn on the real worker's language model with a random-weight model the
// test writes: the desktop counts with the model's own tokenizer, the worker generates, and the
// desktop's checks judge what comes back. The model writes noise, so the turn must end with a
// stored answer or one of the checks' sentences, never hang or stop unexpectedly.
#include <gtest/gtest.h>

#include "ondevice/models/model_paths.hpp"
#include "services/assistant/assistant_service.hpp"
#include "sidecars/speech/tests/tiny_language_model.hpp"
#include "tests/ondevice/engine/sidecar_fixture.hpp"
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
  std::shared_ptr<events::WorkspaceEvents> events_ = std::make_shared<events::WorkspaceEvents>();
  std::shared_ptr<jobs::JobManager> jobs_ = jobs::JobManager::create(events_);
  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator_;
  std::shared_ptr<AssistantService> service_;
};

TEST_F(AssistantRandomModelTest, AGeneralQuestionEndsStoredOrRefusedByTheChecks) {
  // The worker answers chat generation only once its chat model is built.
  if (std::getenv("TALVORIN_REAL_CHAT_WORKER") == nullptr)
    GTEST_SKIP() << "the worker's chat generation is not part of this build; set TALVORIN_REAL_CHAT_WORKER=1 with it";
  const char* worker = std::getenv("TALVORIN_SPEECH_BIN");
  ASSERT_NE(worker, nullptr);
  ::speech::testing::write_tiny_model(ondevice::models::summary_directory(models_.path()));
  ondevice::engine::SidecarOptions options;
  options.work_folder = models_.path();
  options.kernel_library = models_.path() / "kernels";
  options.locate_worker = [worker]() -> Result<std::filesystem::path> { return std::filesystem::path(worker); };
  options.idle_timer = std::make_shared<ondevice::engine::testing::ManualTimer>();
  auto state = std::make_shared<ondevice::engine::ModelCoordinatorState>(models_.path(), jobs_, events_, std::nullopt);
  coordinator_ = ondevice::engine::ModelCoordinator::create_with(
      ondevice::engine::SidecarClient::create(std::move(options)), state);
  state->mark_ready(domain::speech::ModelCapability::Summary);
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

}  // namespace
}  // namespace talvorin::services::assistant
