// The recording service on a real workspace with a scripted capture worker: start, the
// checkpointed AAC, finish and its stored outcome, a refused device, the worker dying, a lock
// and consent withdrawals during a recording, a start a lock cancels, and keeping an interrupted
// recording.
#include <gtest/gtest.h>

#include <future>

#include "domain/consent/consent_inputs.hpp"
#include "domain/errors/recording_error.hpp"
#include "services/recording/recording_service.hpp"
#include "services/recording/vault_audio_writer.hpp"
#include "services/session_consent/session_consent_service.hpp"
#include "tests/ondevice/capture/capture_script.hpp"
#include "tests/ondevice/capture/capture_support.hpp"
#include "tests/services/recording/recording_fixture.hpp"
#include "vault/consent/consent.hpp"
#include "vault/sessions/sessions.hpp"

namespace talvorin::services::recording {
namespace {

using domain::recording::RecordingPhase;
using domain::session::SessionStatusLabel;
using ondevice::capture::testing::FakeWorker;
using ondevice::capture::testing::frame;
using ondevice::capture::testing::json;
using ondevice::capture::testing::wait_until;
using testing::Workspace;
namespace dc = domain::consent;

using ondevice::capture::testing::aac;
using ondevice::capture::testing::authorized;
using ondevice::capture::testing::kPacketBytes;
using ondevice::capture::testing::pcm;
using ondevice::capture::testing::started;
using ondevice::capture::testing::step;
json stopped_answer(std::uint64_t samples) { return frame("$ID", "captureStopped", {{"recordedSamples", samples}}); }

struct MediaFigures {
  std::int64_t byte_len = 0;
  std::int64_t pcm_frames = 0;
  std::int64_t delay = 0;
  std::int64_t chunks = 0;
};

class RecordingServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace_ = Workspace::open(vault::testing::fresh_dir("recording"));
    client_id_ = workspace_.add_client();
  }
  void TearDown() override {
    if (service_) service_->shutdown();
    service_.reset();
    workspace_.vault.reset();
    std::filesystem::remove_all(workspace_.dir);
  }
  std::shared_ptr<RecordingService> make_service(const FakeWorker& worker,
                                                 std::function<Status()> stop_dictation = {}) {
    RecordingService::Parts parts;
    parts.neighbours.stop_dictation = std::move(stop_dictation);
    parts.vault = workspace_.vault;
    parts.admission = admission_;
    parts.imports = ondevice::encoders::ImportControl::create(1, false);
    parts.worker = worker.lookup();
    parts.writer = vault_audio_writer();
    parts.neighbours.start_recording_final = [this](std::string, std::vector<PcmBlock>, LiveFinalization live,
                                                    VaultAccess) -> Status {
      ++final_jobs_;
      (void)live.cancel_and_wait();
      return {};
    };
    service_ = RecordingService::create(std::move(parts));
    return service_;
  }
  MediaFigures media(const std::string& session_id) {
    auto figures = workspace_.vault->with_connection([&](vault::Connection& db) -> Result<MediaFigures> {
      auto stmt = db.prepare_or_error(
          "SELECT m.byte_len, m.pcm_frames, m.encoder_delay_frames, (SELECT COUNT(*) FROM media_chunks c WHERE "
          "c.media_id = m.id) FROM media_objects m JOIN sessions s ON s.media_id = m.id WHERE s.id = ?1");
      if (!stmt) return std::unexpected(stmt.error());
      stmt->bind(1, session_id);
      if (!stmt->next_row().value_or(false)) return std::unexpected(WorkspaceError::not_found("no media"));
      return MediaFigures{stmt->integer(0), stmt->integer(1), stmt->integer(2), stmt->integer(3)};
    });
    EXPECT_TRUE(figures.has_value());
    return figures.value_or(MediaFigures{});
  }
  Result<domain::session::SessionRecord> session(const std::string& id) {
    return vault::sessions::get_session(*workspace_.vault, id);
  }

  Workspace workspace_;
  std::string client_id_;
  std::shared_ptr<RecordingService> service_;
  std::atomic<int> final_jobs_{0};
  std::shared_ptr<microphone::MicrophoneAdmission> admission_ = microphone::MicrophoneAdmission::create();
};

TEST_F(RecordingServiceTest, RecordsCheckpointsAndFinishesIntoAudioReady) {
  FakeWorker worker(
      json::array({authorized(),
                   step({started(), pcm(), aac(400, 409'600),
                         frame("capture", "level", {{"level", 0.2}, {"recordedSamples", 16'000}}), aac(400, 819'200)}),
                   step({aac(10, 829'440), stopped_answer(272'000)})}));
  auto service = make_service(worker);
  auto started_session = service->start(testing::start_input(client_id_));
  ASSERT_TRUE(started_session) << started_session.error().message();
  EXPECT_EQ(started_session->status, SessionStatusLabel::Recording);

  // The first 64 KiB chunk is durable once 656 packets have arrived.
  ASSERT_TRUE(wait_until([&] { return service->snapshot().saved_at.has_value(); }));
  const auto during = service->snapshot();
  EXPECT_EQ(during.phase, RecordingPhase::Recording);
  EXPECT_EQ(during.device_name, "Desk mic");
  EXPECT_EQ(during.session_id, started_session->id);
  EXPECT_GE(media(started_session->id).chunks, 1) << service->snapshot().error.value_or("");

  auto finished = service->finish(true);
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_EQ(finished->status, SessionStatusLabel::AudioReady);
  const auto figures = media(started_session->id);
  EXPECT_EQ(figures.byte_len, static_cast<std::int64_t>(810 * kPacketBytes));
  // The smaller of the stored frames less the encoder delay and the captured audio's (four
  // 16 kHz samples here).
  EXPECT_EQ(figures.pcm_frames, 12);
  EXPECT_EQ(figures.delay, 2'048);
  EXPECT_EQ(final_jobs_.load(), 0);  // no transcription models here

  const auto after = service->snapshot();
  EXPECT_EQ(after.phase, RecordingPhase::Idle);
  EXPECT_EQ(after.session_id, started_session->id);
  EXPECT_TRUE(after.capture_stopped);
  EXPECT_FALSE(after.error);
  // A second finish returns the stored outcome; after a workspace release there is none.
  auto again = service->finish(true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, started_session->id);
  ASSERT_TRUE(service->release_workspace());
  auto none = service->finish(true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No active recording is available.");
}

TEST_F(RecordingServiceTest, ARefusedDeviceRollsTheSessionBack) {
  FakeWorker worker(
      json::array({authorized(), json::array({frame("$ID", "captureFailure", {{"code", "deviceUnavailable"}})})}));
  auto service = make_service(worker);
  auto refused = service->start(testing::start_input(client_id_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Choose an available microphone.");
  const auto snapshot = service->snapshot();
  EXPECT_EQ(snapshot.phase, RecordingPhase::Idle);
  EXPECT_FALSE(snapshot.session_id);
  EXPECT_EQ(snapshot.error, "Choose an available microphone.");
  auto sessions = vault::sessions::list_sessions(*workspace_.vault);
  ASSERT_TRUE(sessions);
  EXPECT_TRUE(sessions->empty());
  // The microphone is free again.
  EXPECT_TRUE(admission_->try_acquire(microphone::MicrophoneUse::Dictation));
}

TEST_F(RecordingServiceTest, TheCaptureWorkerDyingKeepsWhatWasRecorded) {
  FakeWorker worker(json::array({authorized(), step({started(), aac(700, 716'800), json{{"exit", 0}}})}));
  auto service = make_service(worker);
  auto session = service->start(testing::start_input(client_id_));
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE(wait_until([&] {
    const auto s = service->snapshot();
    return s.capture_stopped && s.phase == RecordingPhase::Paused;
  }));
  EXPECT_EQ(service->snapshot().error, "Recording stopped. Finish to keep the saved audio.");
  auto resumed = service->resume();
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().message(), "Finish the recording to keep the saved audio.");
  // The partial chunk was committed when the stream ended.
  EXPECT_EQ(media(session->id).byte_len, static_cast<std::int64_t>(700 * kPacketBytes));

  auto finished = service->finish(true);
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_EQ(finished->status, SessionStatusLabel::AudioReady);
  // Without the live audio the figures come from decoding the stored packets, priming excluded.
  EXPECT_EQ(media(session->id).pcm_frames, 700 * 1'024 - 2'048);
  EXPECT_EQ(worker.requests().size(), 2u);  // no stop request reached a worker
}

TEST_F(RecordingServiceTest, LockIsRefusedAndWithdrawingRecordingConsentFinishes) {
  FakeWorker worker(
      json::array({authorized(), step({started(), pcm(), aac(100, 102'400)}), json::array({stopped_answer(16'000)})}));
  auto service = make_service(worker);
  auto session = service->start(testing::start_input(client_id_));
  ASSERT_TRUE(session) << session.error().message();
  auto lock = service->prepare_workspace_lock();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "Finish the recording before locking Talvorin.");
  auto release = service->release_workspace();
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().message(), "Finish the current recording before signing out.");

  auto consent = session_consent::SessionConsentService::create(workspace_.vault, service, {});
  const auto current = vault::consent::session_consent(*workspace_.vault, session->id);
  ASSERT_TRUE(current);
  dc::SetSessionConsentInput input{
      session->id,
      current->revision,
      {{dc::ConsentParticipant::client(client_id_), dc::ConsentScope::Recording, dc::ConsentDecision::Withdrawn}}};
  auto stored = consent->set(input);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(service->snapshot().phase, RecordingPhase::Idle);
  EXPECT_EQ(this->session(session->id)->status, SessionStatusLabel::AudioReady);
  EXPECT_EQ(final_jobs_.load(), 0);
  EXPECT_TRUE(service->prepare_workspace_lock());
}

// The lock's step against a start racing it. A start that holds the service's place (here while it
// stops dictation) is seen by the step, which waits for it, refuses and leaves the vault open with
// its close generation. Once the step has run, the vault is closed for access with the generation
// moved, so a start after it is refused before it asks for the microphone.
TEST_F(RecordingServiceTest, TheLockStepSeesAStartThatHoldsItsPlaceAndRefusesOnesAfterIt) {
  FakeWorker worker(
      json::array({authorized(), step({started(), pcm(), aac(100, 102'400)}), json::array({stopped_answer(16'000)})}));
  std::optional<std::jthread> lock;
  std::optional<Status> locked;
  auto service = make_service(worker, [&]() -> Status {
    lock.emplace([&] { locked = service_->prepare_workspace_lock(); });
    return {};
  });
  const auto generation = workspace_.vault->close_generation();
  auto session = service->start(testing::start_input(client_id_));
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE(lock);
  lock.reset();
  ASSERT_TRUE(locked);
  ASSERT_FALSE(*locked);
  EXPECT_EQ(locked->error(), WorkspaceError::conflict("Finish the recording before locking Talvorin."));
  EXPECT_TRUE(workspace_.vault->ready());
  EXPECT_EQ(workspace_.vault->close_generation(), generation);

  auto finished = service->finish(true);
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_EQ(finished->status, SessionStatusLabel::AudioReady);
  EXPECT_GT(media(session->id).byte_len, 0);

  ASSERT_TRUE(service->prepare_workspace_lock());
  EXPECT_FALSE(workspace_.vault->ready());
  EXPECT_EQ(workspace_.vault->close_generation(), generation + 1);
  const auto asked = worker.requests().size();
  auto refused = service->start(testing::start_input(client_id_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::VaultLocked);
  EXPECT_EQ(worker.requests().size(), asked);
  EXPECT_EQ(service->snapshot().phase, RecordingPhase::Idle);
}

// A lock that comes while a start still waits for the microphone cancels the start: the clinician
// is told the lock came first and what to do, not that they cancelled anything.
TEST_F(RecordingServiceTest, AStartALockCancelsWhileItWaitsForTheMicrophoneSaysTheLockCameFirst) {
  FakeWorker worker(json::array({json::array({json{{"hang", true}}})}));
  auto service = make_service(worker);
  auto start = std::async(std::launch::async, [&] { return service->start(testing::start_input(client_id_, false)); });
  ASSERT_TRUE(wait_until([&] { return !worker.requests().empty(); }));
  ASSERT_TRUE(service->prepare_workspace_lock());
  ASSERT_TRUE(service->release_workspace());
  auto refused = start.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), domain::to_workspace_error(domain::RecordingError::LockedBeforeStart));
  EXPECT_EQ(refused.error().message(),
            "Talvorin locked before the recording could start. Unlock Talvorin, then start the recording again.");
}

// A restore closes the workspace for its cut-over while the page still shows it open: a start it
// stops while it waits for the microphone, and one made while the restore runs, say that a restore
// runs, not that Talvorin locked or that the workspace is locked.
TEST_F(RecordingServiceTest, AStartARestoreStopsSaysThatABackupIsBeingRestored) {
  FakeWorker worker(json::array({json::array({json{{"hang", true}}})}));
  auto service = make_service(worker);
  const WorkspaceError restoring = domain::to_workspace_error(domain::RecordingError::RestoreRunning);
  auto start = std::async(std::launch::async, [&] { return service->start(testing::start_input(client_id_, false)); });
  ASSERT_TRUE(wait_until([&] { return !worker.requests().empty(); }));
  service->set_restore_running(true);
  ASSERT_TRUE(service->prepare_workspace_lock());
  ASSERT_TRUE(service->release_workspace());
  auto refused = start.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), restoring);
  EXPECT_EQ(refused.error().message(),
            "A backup is being restored. Start the recording when the restore has finished.");
  EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::Conflict);

  auto during = service->start(testing::start_input(client_id_, false));
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error(), restoring);

  // Once the restore has ended, a closed workspace is a locked one again.
  service->set_restore_running(false);
  auto after = service->start(testing::start_input(client_id_, false));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code(), WorkspaceErrorCode::VaultLocked);
  EXPECT_EQ(service->snapshot().phase, RecordingPhase::Idle);
}

TEST_F(RecordingServiceTest, WithdrawingAnalysisStopsTheLiveTranscriptionOnly) {
  FakeWorker worker(json::array({authorized(), json::array({started()}), json::array({stopped_answer(16'000)})}));
  auto service = make_service(worker);
  auto session = service->start(testing::start_input(client_id_));
  ASSERT_TRUE(session) << session.error().message();
  std::vector<std::string> cancelled;
  auto consent = session_consent::SessionConsentService::create(
      workspace_.vault, service, {[&](const std::string& id) { cancelled.push_back(id); }, nullptr});
  const auto current = vault::consent::session_consent(*workspace_.vault, session->id);
  ASSERT_TRUE(current);
  auto stored = consent->set({session->id,
                              current->revision,
                              {{dc::ConsentParticipant::therapist(), dc::ConsentScope::TranscriptionAndAnalysis,
                                dc::ConsentDecision::Withdrawn}}});
  ASSERT_TRUE(stored) << stored.error().message();
  const auto snapshot = service->snapshot();
  EXPECT_EQ(snapshot.phase, RecordingPhase::Recording);
  EXPECT_TRUE(snapshot.live_stopped);
  EXPECT_EQ(cancelled, std::vector<std::string>{session->id});
}

// A recording that the workspace's failure stops (here a write refused for want of space) is
// noted on the vault as stopped, and why, for the notice of the next unlock, whose open finds its
// session still recording.
TEST_F(RecordingServiceTest, ARecordingAVaultFailureStopsIsNotedAsStoppedAndWhy) {
  FakeWorker worker(json::array({authorized(), json::array({started()}), json::array({stopped_answer(16'000)})}));
  auto service = make_service(worker);
  auto session = service->start(testing::start_input(client_id_));
  ASSERT_TRUE(session) << session.error().message();
  workspace_.vault->note_stopped_for_no_space();
  EXPECT_TRUE(service->abort_for_vault_failure());
  EXPECT_EQ(service->snapshot().phase, RecordingPhase::Idle);
  const auto stopped = workspace_.vault->take_stopped_recordings(1);
  EXPECT_EQ(stopped.no_space, 1u);
  EXPECT_EQ(stopped.other, 0u);
  // Nothing is noted when no recording ran.
  EXPECT_TRUE(service->abort_for_vault_failure());
  EXPECT_EQ(workspace_.vault->take_stopped_recordings(1).no_space, 0u);
}

TEST_F(RecordingServiceTest, AnInterruptedRecordingCanBeKept) {
  FakeWorker worker(json::array({authorized(), step({started(), aac(700, 716'800)})}));
  auto service = make_service(worker);
  auto session = service->start(testing::start_input(client_id_, false));
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE(wait_until([&] { return service->snapshot().saved_at.has_value(); }));
  // The application exits mid-recording, freeing the microphone; the next open marks the
  // session interrupted once the service's threads have let the old vault go.
  ASSERT_EQ(admission_->holder(), microphone::MicrophoneUse::Recording);
  service->shutdown();
  EXPECT_FALSE(admission_->holder().has_value());
  service_.reset();
  service.reset();
  std::weak_ptr<vault::Vault> old = workspace_.vault;
  workspace_.vault.reset();
  ASSERT_TRUE(wait_until([&] { return old.expired(); }));
  workspace_ = Workspace::open(workspace_.dir);
  ASSERT_EQ(this->session(session->id)->status, SessionStatusLabel::RecordingInterrupted);

  auto refused = make_service(worker)->keep(client_id_);
  ASSERT_FALSE(refused);
  auto kept = service_->keep(session->id);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->status, SessionStatusLabel::AudioReady);
  // Only the complete packets of the durable chunk count, priming excluded.
  EXPECT_EQ(media(session->id).pcm_frames, static_cast<std::int64_t>(65'536 / kPacketBytes * 1'024 - 2'048));
  auto again = service_->keep(session->id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "This recording is not interrupted.");
}

}  // namespace
}  // namespace talvorin::services::recording
