// One referral drafted through the whole path with the real worker's chat model on a random-weight
// model: the note supplied as a record, the worker's final-answer call under its grammar, the
// desktop's checks. What the model writes is noise; the request must end with a stored draft or one
// of the checks' sentences, and never leave a draft behind when it fails.
#include <gtest/gtest.h>

#include <set>

#include "services/assistant/drafting/drafting_service.hpp"
#include "tests/ondevice/engine/sidecar_fixture.hpp"
#include "tests/ondevice/engine/tiny_model_worker.hpp"
#include "tests/vault/notes/note_versions_fixture.hpp"
#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/assistant/chats.hpp"

namespace talvorin::services::assistant::drafting {
namespace {

namespace ds = domain::notes::summary;

constexpr const char* kSession = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kChat = "33333333-3333-4333-8333-333333333333";

class DraftingRandomModelTest : public vault::testing::TranscriptsTest {
 protected:
  void SetUp() override {
    TranscriptsTest::SetUp();
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    drafting_.reset();
    assistant_.reset();
    if (coordinator_) coordinator_->state().shut_down();
    TranscriptsTest::TearDown();
  }

  ondevice::engine::testing::TempFolder home_;
  ondevice::engine::testing::TempFolder models_;
  std::shared_ptr<workflow::events::WorkspaceEvents> events_ = std::make_shared<workflow::events::WorkspaceEvents>();
  std::shared_ptr<workflow::jobs::JobManager> jobs_ = workflow::jobs::JobManager::create(events_);
  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator_;
  std::shared_ptr<AssistantService> assistant_;
  std::unique_ptr<DraftingService> drafting_;
};

TEST_F(DraftingRandomModelTest, TheWorkersAnswerIsJudgedByTheDraftChecks) {
  coordinator_ = ondevice::engine::testing::tiny_model_worker(models_.path(), jobs_, events_);
  ASSERT_NE(coordinator_, nullptr) << "TALVORIN_SPEECH_BIN names no worker";
  assistant_ = AssistantService::create({vault_, coordinator_, jobs_, nullptr, {}});
  drafting_ = std::make_unique<DraftingService>(DraftingDependencies{assistant_, coordinator_engine(coordinator_)});

  add_session(kSession, "Notes draft", "notes");
  vault::testing::NoteVersionRow note;
  note.session = kSession;
  note.document = ds::EditorNode::doc({ds::EditorNode::paragraph(
      std::vector{ds::EditorNode::text_node("The client slept better and agreed to keep a sleep diary.")})});
  ASSERT_TRUE(exec(note.insert_sql()));
  ASSERT_TRUE(exec(std::string("UPDATE sessions SET note_version=1, note_finalised_at='2026-01-02T10:00:00Z' WHERE "
                               "id='") +
                   kSession + "'"));
  ASSERT_TRUE(vault::assistant::create_assistant_chat(*vault_, kChat, "New conversation").has_value());

  da::GenerateDraftInput input;
  input.request_id = "44444444-4444-4444-8444-444444444444";
  input.chat_id = kChat;
  input.session_id = kSession;
  input.source_note_version = 1;
  input.kind = da::AssistantDraftKind::Referral;
  input.recipient = {"Dr Lee", "", ""};
  input.referral_reason = "Ongoing insomnia";
  const auto made = drafting_->generate_draft(input, {}, {});
  if (made) {
    EXPECT_EQ(made->citations.back().part, "record");
    return;
  }
  const std::set<std::string> judged{
      "The workflow did not return a sourced answer.",
      "The workflow did not return supported record content.",
      "The draft could not be supported by its source note. Try again.",
      "The draft included unsupported content. Try again.",
      "The assistant could not complete a valid response. Try again.",
      "The assistant could not support that answer with its sources. Try a narrower question.",
      // Random weights may write until the turn's token budget runs out.
      "The assistant could not finish. Try again.",
  };
  EXPECT_TRUE(judged.contains(made.error().message())) << made.error().message();
  EXPECT_EQ(count("SELECT count(*) FROM assistant_drafts"), 0);
}

}  // namespace
}  // namespace talvorin::services::assistant::drafting
