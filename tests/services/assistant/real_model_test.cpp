// One whole assistant turn on the real worker's language model with a random-weight model the
// test writes: the desktop counts with the model's own tokenizer, the worker generates, and the
// desktop's checks judge what comes back. The model writes noise, so the turn must end with a
// stored answer or one of the checks' sentences, never hang or stop unexpectedly.
#include <gtest/gtest.h>

#include "services/assistant/assistant_service.hpp"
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
  std::shared_ptr<events::WorkspaceEvents> events_ = std::make_shared<events::WorkspaceEvents>();
  std::shared_ptr<jobs::JobManager> jobs_ = jobs::JobManager::create(events_);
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

}  // namespace
}  // namespace talvorin::services::assistant
