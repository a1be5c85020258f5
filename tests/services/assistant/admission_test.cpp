// The assistant's admission on a real encrypted workspace and the real job table: one request
// at a time, the slot emptied however a request ends, a lock or a reopened workspace stopping the
// running request, and the private chats and conversation summaries that go with the workspace.
#include <gtest/gtest.h>

#include <thread>

#include "services/assistant/assistant_service.hpp"
#include "tests/ondevice/engine/sidecar_fixture.hpp"
#include "tests/vault/sessions/transcripts_fixture.hpp"

namespace talvorin::services::assistant {
namespace {

constexpr const char* kRequest = "5a0b9c2e-4f1d-4c3b-9a8e-7d6c5b4a3f21";
constexpr const char* kOther = "5a0b9c2e-4f1d-4c3b-9a8e-7d6c5b4a3f22";

class CountingTokenizer final : public language_model::LanguageModelTokenizer {
 public:
  Result<std::size_t> count(std::string_view prompt) const override { return prompt.size(); }
  Result<std::size_t> count_chat(const nlohmann::json& messages, const nlohmann::json& tools) const override {
    return (messages.dump().size() + tools.dump().size());
  }
  Result<std::size_t> count_text(std::string_view text) const override { return text.size(); }
};

class AdmissionTest : public vault::testing::TranscriptsTest {
 protected:
  void SetUp() override {
    TranscriptsTest::SetUp();
    auto state =
        std::make_shared<ondevice::engine::ModelCoordinatorState>(models_.path(), jobs_, events_, std::nullopt);
    coordinator_ = ondevice::engine::ModelCoordinator::create_with(
        ondevice::engine::SidecarClient::create(ondevice::engine::SidecarOptions{}), state);
    // The last argument is the tokenizer opener. It captures this, so it reads fail_open_ and
    // raises opens_ at each call and not when the service is made: a test can flip the flag
    // between two calls and count the attempts, failed ones included.
    service_ =
        AssistantService::create({vault_, coordinator_, jobs_, nullptr, [this](const std::string&) {
                                    ++opens_;
                                    if (fail_open_)
                                      return Result<std::shared_ptr<const language_model::LanguageModelTokenizer>>(
                                          std::unexpected(WorkspaceError::internal("unreadable")));
                                    return Result<std::shared_ptr<const language_model::LanguageModelTokenizer>>(
                                        std::make_shared<CountingTokenizer>());
                                  }});
  }
  // The service goes first, then the coordinator state is shut down, and the workspace both were
  // given is torn down last. One test has already moved service_ away; reset on the empty pointer
  // does nothing.
  void TearDown() override {
    service_.reset();
    coordinator_->state().shut_down();
    TranscriptsTest::TearDown();
  }

  ondevice::engine::testing::TempFolder models_;
  std::shared_ptr<workflow::events::WorkspaceEvents> events_ = std::make_shared<workflow::events::WorkspaceEvents>();
  std::shared_ptr<workflow::jobs::JobManager> jobs_ = workflow::jobs::JobManager::create(events_);
  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator_;
  std::shared_ptr<AssistantService> service_;
  int opens_ = 0;
  bool fail_open_ = false;
};

// begin takes the slot and own_turn gives it back when the body returns, even with an error.
// Refusing kOther must leave the first turn running, so its check is asked after the refusal. The
// later begin with the same kOther succeeds, which shows that the conflict came from the full slot
// and not from the id.
TEST_F(AdmissionTest, OneRequestAtATimeAndTheSlotEmptiesHoweverItEnds) {
  auto first = service_->begin(kRequest);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = service_->begin(kOther);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code(), WorkspaceErrorCode::Conflict);
  EXPECT_EQ(second.error().message(), "Stop the current assistant request before starting another.");
  EXPECT_TRUE((*first)->check().has_value()) << "the refused request left the first untouched";

  // An error ends the body: the slot is empty again and the turn finished.
  auto failed = AssistantService::own_turn(
      service_, *first, [&]() -> Status { return std::unexpected(WorkspaceError::internal("body failed")); });
  EXPECT_FALSE(failed.has_value());
  EXPECT_TRUE((*first)->finished());
  EXPECT_EQ(service_->active_turn(), nullptr);

  auto next = service_->begin(kOther);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ((*next)->request_id(), kOther);
}

TEST_F(AdmissionTest, BadRequestIdsAndAClosedWorkspaceAreRefusedWithTheSlotLeftEmpty) {
  auto bad = service_->begin("not-a-uuid");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Request ID is not a valid identifier.");
  // The lock comes after the bad id so that each refusal has one cause: the first happens on an
  // open workspace, the second with a valid id. Neither may leave a turn in the slot, since no
  // own_turn would follow to empty it.
  ASSERT_TRUE(vault_->lock().has_value());
  auto locked = service_->begin(kRequest);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().code(), WorkspaceErrorCode::VaultLocked);
  EXPECT_EQ(service_->active_turn(), nullptr);
}

TEST_F(AdmissionTest, ACompletionOfAnotherTurnOrAfterTheServiceWentOnlyFinishesItsOwnTurn) {
  auto turn = *service_->begin(kRequest);
  // A turn that is not in the slot: made directly, then completed through the service.
  auto stray = Turn::create(vault_, jobs_, kOther);
  ASSERT_TRUE(stray.has_value()) << stray.error().message();
  // The stray turn was not admitted by begin, so own_turn has to empty the slot only if the turn
  // it was given is the one held there. Were the slot emptied here, a second request could start
  // beside kRequest.
  AssistantService::own_turn(service_, *stray, [] { return 0; });
  EXPECT_EQ(service_->active_turn(), turn);
  EXPECT_TRUE((*stray)->finished());

  std::weak_ptr<AssistantService> weak = service_;
  // The move leaves held as the one strong reference in the test. The body drops it, and
  // weak.expired() turning true shows that own_turn keeps no strong reference while the body runs.
  // It must then still finish the turn with no service left to reach.
  auto held = std::move(service_);
  auto body_ran = AssistantService::own_turn(held, turn, [&] {
    held.reset();  // the service goes while the body runs
    return weak.expired();
  });
  EXPECT_TRUE(body_ran);
  EXPECT_TRUE(turn->finished());
}

TEST_F(AdmissionTest, LockingStopsTheRunningRequestAndWaitsForItsEnd) {
  auto turn = *service_->begin(kRequest);
  ASSERT_TRUE(service_->private_chats().create("c1", "New incognito chat").has_value());
  ASSERT_TRUE(service_->keep_history_summary("c1", {"m1", "earlier"}).has_value());
  std::atomic<bool> body_saw_stop{false};
  // The request needs its own thread because release_workspace blocks until the turn finishes. If
  // the release comes before the body starts, the wait below finds the stop already requested and
  // returns at once, so either order passes.
  std::jthread request([&] {
    AssistantService::own_turn(service_, turn, [&] {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate is constantly false, so the stop token alone can end this wait; a spurious
      // wake goes back to sleep.
      cv.wait(lock, turn->stop_token(), [] { return false; });
      body_saw_stop = turn->check().error().message() == "The assistant request stopped.";
      return 0;
    });
  });
  service_->release_workspace();
  // release_workspace returns only after the request's completion finished the turn.
  EXPECT_TRUE(turn->finished());
  EXPECT_TRUE(body_saw_stop);
  EXPECT_EQ(service_->private_chats().size(), 0U);
  EXPECT_EQ(service_->history_summary_count(), 0U);
  // release_workspace waits for the turn to finish, which is not the same as own_turn having
  // returned. Joining first makes sure the request's thread is done before the slot is read.
  request.join();
  EXPECT_EQ(service_->active_turn(), nullptr);
}

// The vault is locked and reopened without release_workspace, so the service finds out at its next
// begin. That call stops the old turn, whose error changes from VaultLocked to the stop's
// sentence, and clears the private chats, yet is itself refused because the old turn has not
// ended. own_turn then ends it, and the same begin succeeds.
TEST_F(AdmissionTest, AReopenedWorkspaceStopsTheOldRequestAndForgetsPrivateState) {
  auto turn = *service_->begin(kRequest);
  ASSERT_TRUE(service_->private_chats().create("c1", "New incognito chat").has_value());
  ASSERT_TRUE(vault_->lock().has_value());
  EXPECT_EQ(turn->check().error().code(), WorkspaceErrorCode::VaultLocked);
  ASSERT_TRUE(open().has_value());
  // The turn made before the lock stays unusable after the unlock.
  EXPECT_EQ(turn->check().error().code(), WorkspaceErrorCode::VaultLocked);
  auto refused = service_->begin(kOther);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::Conflict) << "the slot waits for the old request's end";
  EXPECT_EQ(turn->check().error().message(), "The assistant request stopped.") << "the next look stopped it";
  EXPECT_EQ(service_->private_chats().size(), 0U);
  AssistantService::own_turn(service_, turn, [] { return 0; });
  EXPECT_TRUE(service_->begin(kOther).has_value());
}

TEST_F(AdmissionTest, AConsentChangeOfASessionWhoseTranscriptIsUsedStopsTheTurn) {
  constexpr const char* kSession = "aaaaaaaa-0000-4000-8000-000000000001";
  constexpr const char* kOtherSession = "aaaaaaaa-0000-4000-8000-000000000002";
  add_session(kSession, "Completed");
  add_session(kOtherSession, "Completed");
  auto turn = *service_->begin(kRequest);
  // The second argument says whether the session's transcript is used. kSession is bound with true
  // and so is tracked; kOtherSession is bound with false, and cancelling it leaves the turn
  // running.
  ASSERT_TRUE(turn->sources().bind_source(kSession, true).has_value());
  ASSERT_TRUE(turn->sources().bind_source(kOtherSession, false).has_value());
  ASSERT_TRUE(turn->track_transcript_sources().has_value());
  ASSERT_TRUE(turn->track_transcript_sources().has_value()) << "tracking twice is harmless";
  // The consent change waits for the turn's end, which here follows its stop at once.
  std::stop_callback end_on_stop(turn->stop_token(), [&] { turn->finish(); });
  jobs_->cancel_clinical_session(kOtherSession);
  EXPECT_FALSE(turn->stop_token().stop_requested()) << "a session read without its transcript is not tracked";
  // A stop callback runs on the thread that requests the stop, so finish can be reached from
  // inside this call and let it return without a second thread. With no callback, nothing in this
  // test would end the turn that the call waits for.
  jobs_->cancel_clinical_session(kSession);
  EXPECT_TRUE(turn->stop_token().stop_requested());
  EXPECT_TRUE(turn->finished());
}

TEST_F(AdmissionTest, CancelStopsOnlyTheRequestItNames) {
  auto turn = *service_->begin(kRequest);
  EXPECT_FALSE(service_->cancel(kOther));
  EXPECT_TRUE(turn->check().has_value());
  EXPECT_TRUE(service_->cancel(kRequest));
  EXPECT_EQ(turn->check().error().code(), WorkspaceErrorCode::Cancelled);
  EXPECT_FALSE(turn->event("c1", "Reading context").has_value()) << "a stopped turn sends nothing";
}

// opens_ ends at 2: the failed open counts one, the first success one, and the second success
// none, because it hands back the pointer already kept. A failure must not be kept, or the second
// call would return it again.
TEST_F(AdmissionTest, TheTokenizerOpensOnceAndAFailedOpenIsTriedAgain) {
  fail_open_ = true;
  EXPECT_FALSE(service_->tokenizer().has_value());
  fail_open_ = false;
  auto first = service_->tokenizer();
  auto second = service_->tokenizer();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(opens_, 2);
}

// The ids d, b, e and c fill four places, and the second c replaces its own entry. Adding f makes
// five, so b goes: it is the smallest id, although d was stored earlier. Eviction by age would
// drop d and fail the check on b.
TEST_F(AdmissionTest, AFifthSummarisedChatPushesOutTheSmallestChatId) {
  for (const char* id : {"d", "b", "e", "c"}) ASSERT_TRUE(service_->keep_history_summary(id, {"m", id}).has_value());
  ASSERT_TRUE(service_->keep_history_summary("c", {"m2", "again"}).has_value());
  EXPECT_EQ(service_->history_summary_count(), 4U) << "the same chat replaces its entry";
  ASSERT_TRUE(service_->keep_history_summary("f", {"m", "f"}).has_value());
  EXPECT_FALSE(service_->history_summary("b")->has_value());
  EXPECT_EQ((*service_->history_summary("c"))->text, "again");
  EXPECT_TRUE(service_->history_summary("f")->has_value());
}

namespace da = domain::assistant;

da::AssistantMessageView message(std::string chat, std::uint32_t seq, da::AssistantRole role, std::string text) {
  da::AssistantMessageView m;
  m.id = "m" + std::to_string(seq);
  m.chat_id = std::move(chat);
  m.seq = seq;
  m.role = role;
  m.text = std::move(text);
  return m;
}

TEST(PrivateChatsTest, TitlesCopiesReplacementAndClearing) {
  IncognitoChatStore store;
  ASSERT_TRUE(store.create("c1", "New incognito chat").has_value());
  struct Case {
    std::uint32_t seq;
    da::AssistantRole role;
    const char* text;
    bool renames;
  };
  // A message renames the chat when it is the user's and has seq 0. The first row has the seq but
  // not the role, the second the role but not the seq, the third both. The two messages with seq 0
  // are both kept, which is why three are counted below.
  for (const Case& c : {Case{0, da::AssistantRole::Assistant, "Hello there", false},
                        Case{1, da::AssistantRole::User, "What changed in sleep?", false},
                        Case{0, da::AssistantRole::User, "How did the last session go?", true}}) {
    const auto before = (*store.get("c1"))->title;
    ASSERT_TRUE(store.append_message(message("c1", c.seq, c.role, c.text)).has_value());
    const auto after = (*store.get("c1"))->title;
    EXPECT_EQ(after != before, c.renames) << c.text;
  }
  auto copy = **store.get("c1");
  copy.messages.clear();
  EXPECT_EQ((*store.get("c1"))->messages.size(), 3U) << "get hands out a copy";

  ASSERT_TRUE(store.create("c1", "New incognito chat").has_value());
  EXPECT_TRUE((*store.get("c1"))->messages.empty()) << "create with a held id empties it";
  EXPECT_FALSE(*store.remove("unknown"));
  EXPECT_FALSE(*store.contains("unknown"));

  store.clear();
  auto discarded = store.append_message(message("c1", 2, da::AssistantRole::User, "Still there?"));
  ASSERT_FALSE(discarded.has_value());
  EXPECT_EQ(discarded.error().code(), WorkspaceErrorCode::NotFound);
  EXPECT_EQ(discarded.error().message(), "This private conversation was discarded.");
  EXPECT_FALSE(*store.contains("c1")) << "a message for a discarded chat creates nothing";

  store.poison_for_test();
  EXPECT_EQ(store.create("c2", "t").error().message(), "Private conversations are unavailable. Restart Talvorin.");
  store.clear();  // still empties a poisoned store
  EXPECT_EQ(store.size(), 0U);
}

}  // namespace
}  // namespace talvorin::services::assistant
