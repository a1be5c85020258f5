// A recording's live transcription on a real workspace, with the scripted capture worker for
// the microphone and the scripted stand-in engine worker behind the real scheduler and model
// coordinator: the class the live work asks at, updates reaching the page's reads, the
// finished run handed on to the final transcription, and a stopped run keeping only its
// confirmed lines.
#include <gtest/gtest.h>

#include <future>
#include <thread>

// The service first: the capture client's header names the process layer unqualified.
#include "ondevice/engine/model_coordinator.hpp"
#include "workflow/events/workspace_events.hpp"
#include "workflow/jobs/job_manager.hpp"
#include "services/recording/coordinator_engine.hpp"
#include "services/recording/recording_service.hpp"
#include "services/recording/vault_audio_writer.hpp"
#include "tests/ondevice/capture/capture_support.hpp"
#include "tests/ondevice/engine/sidecar_fixture.hpp"
#include "tests/services/recording/recording_fixture.hpp"
#include "vault/recording/recording_sessions.hpp"

namespace talvorin::services::recording {
namespace {

using domain::recording::LiveTranscriptDelta;
using domain::recording::LiveTranscriptSnapshot;
using domain::recording::LiveTranscriptUpdate;
using domain::speech::EngineWorkKind;
using domain::speech::ModelCapability;
using domain::speech::TranscriptionStage;
using ondevice::capture::testing::FakeWorker;
using ondevice::capture::testing::json;
using ondevice::capture::testing::wait_until;
using ondevice::worker_codec::EngineStage;
using testing::Workspace;

// ----- The capture worker's frames -----
json capture_frame(const std::string& id, const std::string& type, json body = json::object()) {
  // In these scripts a frame that answers a request carries "$ID", while one the running capture
  // sends by itself carries "capture".
  return ondevice::capture::testing::frame(id, type, std::move(body));
}
json authorized() { return json::array({capture_frame("$ID", "microphoneAccessStatus", {{"status", "authorized"}})}); }
json started() {
  return capture_frame("$ID", "captureStarted",
                       {{"deviceName", "Desk mic"}, {"voiceIsolation", false}, {"encoderDelayFrames", 2048}});
}
// A little stored audio: `packets` dummy ADTS packets.
json aac(std::size_t packets) {
  // The three counts must agree with the packet count set below: 16 packets give 1,600 payload
  // bytes and 16,384 frames, at 1,024 frames for each AAC packet.
  json f = capture_frame("capture", "aacFrames",
                         {{"payloadBytes", packets * 100}, {"frames", packets * 1024}, {"samples", packets * 1024}});
  f["adts"] = packets;
  return f;
}
json pcm(std::size_t samples) {
  // A sample is a 4-byte float, so 1,600 samples declare 6,400 bytes and last 0.1 s at 16 kHz.
  json f =
      capture_frame("capture", "pcm16k", {{"payloadBytes", samples * 4}, {"frames", samples}, {"samples", samples}});
  f["floats"] = std::vector<float>(samples, 0.1F);
  return f;
}
// The tests pass the same count here as in the pcm frame before it, so the stop answer agrees with
// the audio sent.
json stopped_answer(std::uint64_t samples) {
  return capture_frame("$ID", "captureStopped", {{"recordedSamples", samples}});
}

// ----- The engine worker's frames -----
json engine(const std::string& type, json body = json::object()) {
  body["type"] = type;
  return body;
}
// One engine step that answers a request with a single frame; a step with several frames is
// written out where it is needed.
json reply(json frame) { return json{{"reply", json::array({std::move(frame)})}}; }
// A step without a reply leaves the request open, which keeps a live run going until the test
// cancels or preempts it.
json hang() { return json::object(); }
json word(const std::string& text, double start, double end) {
  return {{"text", text}, {"start", start}, {"end", end}};
}
// Confirmed words are final, while volatile ones may still change and are dropped when the run
// ends.
json live_words(std::uint64_t offset, json confirmed, json provisional) {
  return {{"confirmedOffset", offset}, {"confirmed", std::move(confirmed)}, {"volatile", std::move(provisional)}};
}
// Both sample counts take the same value and no chunk is dropped, so the answer reports speaker
// coverage of the whole audio.
json live_ended(std::uint64_t received, json turns, json snapshot) {
  return engine(
      "liveEnded",
      {{"vocabulary", {{"segments", 0}, {"milliseconds", 1.5}}},
       {"restartRequired", false},
       {"diarizationComplete", true},
       {"speakerCoverage", {{"receivedSamples", received}, {"matcherReceivedSamples", received}, {"droppedChunks", 0}}},
       {"speakerTurns", std::move(turns)},
       {"snapshot", std::move(snapshot)}});
}

std::vector<std::string> texts(const std::vector<domain::transcript::attribution::RawWord>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.text);
  return out;
}
// Marks each line's state in the text: a confirmed "Hello" and a provisional "there" become
// "Hello|there~|", so one comparison checks words, order and confirmation.
std::string joined(const std::vector<domain::recording::LiveTranscriptLine>& lines) {
  std::string out;
  for (const auto& line : lines) out += line.text + (line.confirmed ? "|" : "~|");
  return out;
}

// Each test gets a fresh workspace with one client, then calls make() with its two scripts before
// it starts a recording. The test plays the final transcription itself, by collecting the finished
// run through handed().
class LiveTranscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace_ = Workspace::open(vault::testing::fresh_dir("live"));
    client_id_ = workspace_.add_client();
  }
  void TearDown() override {
    // A run the test never collected is cancelled and waited for first, because its task may still
    // use the engine and the vault that are torn down next.
    if (auto live = handed()) (void)live->cancel_and_wait();
    if (service_) service_->shutdown();
    service_.reset();
    if (coordinator_) coordinator_->stop_engine_for_exit();
    coordinator_.reset();
    // The vault is let go before its folder is deleted, so the files are no longer held open by
    // this fixture.
    workspace_.vault.reset();
    std::filesystem::remove_all(workspace_.dir);
  }

  // Builds the service around the real coordinator, with only the two workers scripted. All engine
  // steps belong to one worker run and are used in order; an empty list suits tests in which the
  // engine is never reached.
  void make(const FakeWorker& capture, std::vector<json> engine_steps) {
    stand_in_ = std::make_unique<ondevice::engine::testing::StandIn>(
        json{{"version", "0.18.3"}, {"runs", json::array({std::move(engine_steps)})}});
    auto events = std::make_shared<workflow::events::WorkspaceEvents>();
    auto state = std::make_shared<ondevice::engine::ModelCoordinatorState>(
        stand_in_->folder(), workflow::jobs::JobManager::create(events), events, std::nullopt);
    coordinator_ = ondevice::engine::ModelCoordinator::create_with(
        stand_in_->client(std::make_shared<ondevice::engine::testing::ManualTimer>()), state);
    RecordingService::Parts parts;
    parts.vault = workspace_.vault;
    parts.engine = std::make_shared<CoordinatorEngine>(coordinator_);
    parts.admission = microphone::MicrophoneAdmission::create();
    parts.imports = ondevice::encoders::ImportControl::create(1, false);
    parts.worker = capture.lookup();
    parts.writer = vault_audio_writer();
    // Stands where the final transcription would begin: it keeps the live run for the test and
    // ignores the audio blocks. Returning success tells the service that the run was accepted.
    parts.neighbours.start_recording_final = [this](std::string, std::vector<PcmBlock>, LiveFinalization live,
                                                    VaultAccess) -> Status {
      std::lock_guard lock(handed_mutex_);
      handed_.emplace(std::move(live));
      return {};
    };
    service_ = RecordingService::create(std::move(parts));
  }
  // Live work waits for this capability, so a test decides when it asks for the engine by calling
  // this before or after the start.
  void transcription_ready() { coordinator_->state().mark_ready(ModelCapability::Transcription); }
  // Other engine work holding the engine at class 2.
  ondevice::engine::EngineLease hold_engine() {
    // A lower number is more urgent: a request at class 0 preempts this lease and one at class 3
    // waits behind it. The lease stays held until the test releases it, even after a preemption
    // was signalled.
    auto lease = coordinator_->acquire_work(
        {"voice-check", ondevice::engine::EngineClock::now(), 2, EngineWorkKind::VoiceEnrollment}, {}, {});
    EXPECT_TRUE(lease.has_value());
    return std::move(*lease);
  }
  // Swaps the run out under the lock, so it can be collected once; a second call, such as the one
  // in TearDown, returns nothing.
  std::optional<LiveFinalization> handed() {
    std::lock_guard lock(handed_mutex_);
    std::optional<LiveFinalization> out;
    out.swap(handed_);
    return out;
  }
  // True only while the snapshot names the voice enrollment from hold_engine() as the blocker,
  // which shows that the live work is queued behind it.
  bool blocked_by_other_work() {
    const auto blocker = service_->snapshot().live_blocker;
    return blocker && blocker->kind == EngineWorkKind::VoiceEnrollment;
  }

  Workspace workspace_;
  std::string client_id_;
  std::unique_ptr<ondevice::engine::testing::StandIn> stand_in_;
  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator_;
  std::shared_ptr<RecordingService> service_;
  // Guards handed_, which the service's callback fills and handed() empties.
  std::mutex handed_mutex_;
  std::optional<LiveFinalization> handed_;
};

// The live work asks at class 0 while the recording runs, so it preempts class-2 work; once
// the audio has ended it only needs transcribing and asks at class 3, which does not.
class LiveClassTest : public LiveTranscriptionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LiveClassTest, TheCapabilityArrivingDuringOrAfterTheAudioChoosesTheClass) {
  // False leaves the recording running when the capability arrives; true ends the audio first.
  const bool audio_ended_first = GetParam();
  // The third step answers the pause in one case and the finish in the other. With the pause, a
  // capture failure comes before the paused answer, so the audio is over while the session is
  // still open.
  const json third = audio_ended_first
                         ? json::array({capture_frame("capture", "captureFailure", {{"code", "converterFailed"}}),
                                        capture_frame("$ID", "capturePaused")})
                         : json::array({stopped_answer(1'600)});
  FakeWorker capture(json::array({authorized(), json::array({started(), aac(16), pcm(1'600)}), third}));
  // No engine steps are needed: the class-2 lease is held for the whole test, so the live work
  // never gets past waiting.
  make(capture, {});
  auto held = hold_engine();
  auto session = service_->start(testing::start_input(client_id_));
  ASSERT_TRUE(session) << session.error().message();

  // Holding the vault keeps the live task from asking for the engine until the test lets it.
  std::promise<void> gate_taken;
  std::promise<void> open_gate;
  // The future is moved into the thread, which then sits inside with_connection until the gate
  // opens. The lambda is mutable because waiting for a moved-in future through its own copy needs
  // a non-const closure here.
  std::thread gate([&, opened = open_gate.get_future()]() mutable {
    (void)workspace_.vault->with_connection([&](vault::Connection&) -> Status {
      gate_taken.set_value();
      opened.wait();
      return {};
    });
  });
  // The vault must be held before the capability is announced; otherwise the live task could ask
  // for the engine before the audio has ended, and the class would depend on timing.
  gate_taken.get_future().wait();
  transcription_ready();
  std::future<Result<RecordingSnapshot>> paused;
  if (audio_ended_first) {
    // The pause runs on its own thread, so that this one can watch for the end of the audio and
    // open the gate even if the pause is itself waiting for the vault.
    paused = std::async(std::launch::async, [&] { return service_->pause(); });
    EXPECT_TRUE(wait_until([&] { return service_->snapshot().capture_stopped; }));
  }
  open_gate.set_value();
  gate.join();
  // Only the end of the audio matters to this test, so the result of the pause is dropped.
  if (paused.valid()) (void)paused.get();

  // The scheduler decides on registration; a preemption is signalled just after.
  ASSERT_TRUE(wait_until([&] { return coordinator_->scheduler().waiting_count() == 1; }));
  if (audio_ended_first) {
    // A single check is enough, since the request is already registered and the decision was made
    // with it.
    EXPECT_FALSE(held.is_preempted());
  } else {
    EXPECT_TRUE(wait_until([&] { return held.is_preempted(); }));
  }
  // The page is told what blocks the live text in both cases, whether or not the holder was
  // preempted.
  EXPECT_TRUE(wait_until([&] { return blocked_by_other_work(); }));

  auto finished = service_->finish(false);
  ASSERT_TRUE(finished) << finished.error().message();
  // The waiting request is withdrawn by the time finish returns, although the engine was never
  // granted to it.
  EXPECT_EQ(coordinator_->scheduler().waiting_count(), 0u);
}

// The names tell when the audio ends relative to the capability: false is AfterTheCapability and
// true is BeforeTheCapability.
INSTANTIATE_TEST_SUITE_P(WhenTheAudioEnds, LiveClassTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BeforeTheCapability" : "AfterTheCapability"; });

TEST_F(LiveTranscriptionTest, ACompletedRunHandsItsWordsAttributionAndLeaseToTheFinalTranscription) {
  // 16,000 samples are one second of audio, so all the word times below lie between 0 and 1.
  FakeWorker capture(json::array(
      {authorized(), json::array({started(), aac(16), pcm(16'000)}), json::array({stopped_answer(16'000)})}));
  // The run's four answers in order: vocabulary, ready, a first text and the end. The last one
  // confirms "Hello" and "there" and leaves "um" provisional, to show that provisional words do
  // not survive.
  make(capture, {reply(engine("vocabularyReady")), reply(engine("liveReady")),
                 reply(engine("liveText", live_words(0, json::array(), json::array({word("Hello", 0.5, 0.8)})))),
                 reply(live_ended(16'000, json::array({{{"channel", 0}, {"start", 0.0}, {"end", 1.0}}}),
                                  live_words(0, json::array({word("Hello", 0.5, 0.8), word("there", 0.85, 0.95)}),
                                             json::array({word("um", 0.96, 0.99)}))))});
  transcription_ready();
  auto held = hold_engine();
  auto session = service_->start(testing::start_input(client_id_));
  ASSERT_TRUE(session) << session.error().message();
  // Both waits come before the finish, so the live request is known to be queued at class 0 while
  // the recording still runs.
  ASSERT_TRUE(wait_until([&] { return held.is_preempted(); }));
  ASSERT_TRUE(wait_until([&] { return blocked_by_other_work(); }));

  // The recording ends while the live work still waits: it runs afterwards on the whole audio.
  auto finished = service_->finish(true);
  ASSERT_TRUE(finished) << finished.error().message();
  auto live = handed();
  ASSERT_TRUE(live);
  // The signal alone does not free the engine. Releasing the lease only after the finish makes the
  // whole run happen after the recording, on audio kept from its start.
  held.release();
  auto outcome = live->task.get();
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_TRUE(outcome->has_value());
  // Two layers are opened: the result, which may be an error, and inside it an optional, which may
  // be empty for a run without an outcome to hand on.
  auto& result = **outcome;
  EXPECT_EQ(texts(result.words), (std::vector<std::string>{"Hello", "there"}));
  EXPECT_DOUBLE_EQ(result.words[0].start, 0.5);
  EXPECT_EQ(result.turns.size(), 1u);
  EXPECT_EQ(result.attribution.word_speakers.size(), 2u);
  // Coverage is complete even though the run started late, because the audio had been queued since
  // the first sample.
  EXPECT_TRUE(result.complete_word_coverage);
  ASSERT_TRUE(result.lease);
  // The work asked at class 0 during the recording, but the lease handed on counts as class 3, so
  // a new recording can preempt the final transcription.
  EXPECT_EQ(coordinator_->scheduler().active_priority(), std::optional<ondevice::engine::Priority>(3));
  // The lease travels inside the result, and dropping it is what frees the engine.
  result.lease.reset();
  EXPECT_FALSE(coordinator_->scheduler().active_priority());

  // The draft can be read without further waiting, since the task has already returned.
  auto draft = vault::recording::get_live_draft(*workspace_.vault, session->id);
  ASSERT_TRUE(draft) << draft.error().message();
  EXPECT_TRUE(draft->finalized);
  EXPECT_TRUE(draft->diarized.has_value());
  EXPECT_EQ(joined(draft->lines).find("um"), std::string::npos) << joined(draft->lines);
  EXPECT_NE(joined(draft->lines).find("there"), std::string::npos) << joined(draft->lines);
  for (const auto& line : draft->lines) EXPECT_TRUE(line.confirmed);
}

// More urgent work arriving while the finished run's draft is being saved takes the engine at
// once; the result is still handed on, without the lease.
TEST_F(LiveTranscriptionTest, PreemptionDuringTheDraftSaveGivesTheLeaseUpAtOnce) {
  // The capture fails after the audio, so the live audio ends with the recording still open.
  FakeWorker capture(
      json::array({authorized(),
                   json::array({started(), aac(16), pcm(16'000),
                                capture_frame("capture", "captureFailure", {{"code", "converterFailed"}})}),
                   json::array({stopped_answer(16'000)})}));
  make(
      capture,
      {reply(engine("vocabularyReady")), reply(engine("liveReady")),
       reply(engine("liveText", live_words(0, json::array(), json::array()))),
       reply(live_ended(16'000, json::array(), live_words(0, json::array({word("Hello", 0.5, 0.8)}), json::array())))});
  transcription_ready();
  // With the engine held, the run cannot reach its draft save before the write lock below is
  // taken.
  auto held = hold_engine();
  auto session = service_->start(testing::start_input(client_id_));
  ASSERT_TRUE(session) << session.error().message();

  // Holding the vault's write lock lets the live task read but keeps its draft save waiting.
  std::promise<void> gate_taken;
  std::promise<void> open_gate;
  // The lock lives in the thread's scope and is given back when the gate opens and the lambda
  // ends.
  std::thread gate([&, opened = open_gate.get_future()]() mutable {
    auto writing = vault::VaultLocks::write(*workspace_.vault).lock();
    gate_taken.set_value();
    opened.wait();
  });
  gate_taken.get_future().wait();
  // The order matters: the lock is already taken, so the run that starts now gets through the
  // engine and then stops at its save.
  held.release();
  ASSERT_TRUE(wait_until([&] { return service_->snapshot().live_stopped; }));  // the run is over

  // The test tells the scheduler directly that this recording is over, because the service's own
  // finish is called only after the gate has opened.
  coordinator_->scheduler().finish_recording(session->id);
  auto next = std::async(std::launch::async, [&] {
    return coordinator_->acquire_work(
        {"next-session", ondevice::engine::EngineClock::now(), 0, EngineWorkKind::LiveTranscription}, {}, {});
  });
  // The gate is still closed, so this returns only if the finished run gives its lease up without
  // waiting for the save; a lease kept until the save was done would hang the test here.
  auto granted = next.get();  // while the draft save still waits
  EXPECT_TRUE(granted.has_value());
  open_gate.set_value();
  gate.join();

  auto finished = service_->finish(true);
  ASSERT_TRUE(finished) << finished.error().message();
  auto live = handed();
  ASSERT_TRUE(live);
  auto outcome = live->task.get();
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_TRUE(outcome->has_value());
  // Losing the engine after the last answer costs no words, since the run already had its full
  // result.
  EXPECT_EQ(texts((*outcome)->words), std::vector<std::string>{"Hello"});
  // Whoever takes over a finished run must be ready for a missing lease and ask for the engine
  // itself.
  EXPECT_FALSE((*outcome)->lease.has_value());
  auto draft = vault::recording::get_live_draft(*workspace_.vault, session->id);
  ASSERT_TRUE(draft) << draft.error().message();
  EXPECT_TRUE(draft->finalized);
}

// A run stopped by a cancellation or by more urgent work: the page read the updates while it
// ran; afterwards the draft keeps the confirmed lines only, without speakers.
struct StopCase {
  // The name becomes the test's suffix, preempt picks how the run is stopped, and message is the
  // error text expected for that way.
  const char* name;
  bool preempt;
  const char* message;
};
class LiveStopTest : public LiveTranscriptionTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(LiveStopTest, AStoppedRunSavesTheConfirmedLinesWithoutAttribution) {
  const StopCase c = GetParam();
  FakeWorker capture(json::array(
      {authorized(), json::array({started(), aac(16), pcm(16'000)}), json::array({stopped_answer(16'000)})}));
  // The last step never answers, so the run is still open when the test stops it, with one
  // confirmed and one provisional word on the page.
  make(capture, {reply(engine("vocabularyReady")), reply(engine("liveReady")),
                 reply(engine("liveText", live_words(0, json::array({word("Hello", 0.5, 0.8)}),
                                                     json::array({word("there", 0.85, 0.95)})))),
                 hang()});
  transcription_ready();
  auto session = service_->start(testing::start_input(client_id_));
  ASSERT_TRUE(session) << session.error().message();

  // The ready update, then the words; the next request is left unanswered.
  const auto read = [&](std::optional<std::uint32_t> after) { return service_->live_transcript(session->id, after); };
  // Revision 1 is the ready update and revision 2 the words, so waiting for 2 makes sure that both
  // have arrived.
  ASSERT_TRUE(wait_until([&] {
    auto whole = read(std::nullopt);
    return whole && std::get<LiveTranscriptSnapshot>(*whole).revision == 2;
  }));
  EXPECT_TRUE(service_->snapshot().live_ready);
  const auto whole = std::get<LiveTranscriptSnapshot>(*read(std::nullopt));
  EXPECT_EQ(joined(whole.transcript.lines), "Hello|there~|");
  // A reader already at revision 2 gets a delta without lines, not an error and not the whole text
  // again.
  auto current = read(2);
  ASSERT_TRUE(current);
  ASSERT_TRUE(std::holds_alternative<LiveTranscriptDelta>(*current));
  EXPECT_TRUE(std::get<LiveTranscriptDelta>(*current).lines.empty());
  // Revision 0 comes before any update, so the answer is the whole transcript instead of a delta.
  auto from_start = read(0);
  ASSERT_TRUE(from_start);
  EXPECT_TRUE(std::holds_alternative<LiveTranscriptSnapshot>(*from_start));
  // A well-formed id of another session and a malformed id are refused with different messages, so
  // the page can tell waiting from a bad request.
  const struct {
    std::string id;
    const char* message;
  } refused[] = {{"0d7d3c7e-2f43-4b8e-9c51-0a6a9f2b7e11", "Live transcript is not ready yet."},
                 {"not-an-id", "Session ID is not a valid identifier."}};
  for (const auto& r : refused) {
    auto other = service_->live_transcript(r.id, std::nullopt);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), r.message);
  }

  // The recording finishes while the run still hangs, so the task handed on has no result yet and
  // the stop below meets it in progress.
  auto finished = service_->finish(true);
  ASSERT_TRUE(finished) << finished.error().message();
  auto live = handed();
  ASSERT_TRUE(live);
  std::future<Result<ondevice::engine::EngineLease>> next;
  if (c.preempt) {
    // The request blocks until the live run yields, so it needs its own thread while this one
    // waits for the run's outcome.
    next = std::async(std::launch::async, [&] {
      return coordinator_->acquire_work(
          {"next-session", ondevice::engine::EngineClock::now(), 0, EngineWorkKind::LiveTranscription}, {}, {});
    });
  } else {
    live->cancel.request_stop();
  }
  auto outcome = live->task.get();
  // Both ways of stopping give the same error code, and only the message tells them apart.
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code(), WorkspaceErrorCode::Cancelled);
  EXPECT_EQ(outcome.error().message(), c.message);
  if (next.valid()) {
    EXPECT_TRUE(next.get().has_value());  // the lease was given up
  }

  auto draft = vault::recording::get_live_draft(*workspace_.vault, session->id);
  ASSERT_TRUE(draft) << draft.error().message();
  EXPECT_TRUE(draft->finalized);
  EXPECT_FALSE(draft->diarized.has_value());
  // The provisional "there" is gone and "Hello" stays, although the run itself ended with an
  // error.
  EXPECT_EQ(joined(draft->lines), "Hello|");
}

INSTANTIATE_TEST_SUITE_P(Stops, LiveStopTest,
                         ::testing::Values(StopCase{"Cancelled", false, "On-device processing cancelled."},
                                           StopCase{"Preempted", true, "Live transcript yielded to a new recording."}),
                         [](const auto& info) { return std::string(info.param.name); });

// The worker's stage reports during the live run reach the page's snapshot and the stage channel
// the final transcription reads; the run's end clears both.
TEST_F(LiveTranscriptionTest, TheWorkersStagesDuringTheRunReachTheSnapshot) {
  FakeWorker capture(json::array(
      {authorized(), json::array({started(), aac(16), pcm(16'000)}), json::array({stopped_answer(16'000)})}));
  // The stage comes ahead of the ready frame in the same reply, so once live_ready is seen the
  // stage has been reported too. The hanging step then keeps the run from clearing it.
  make(capture,
       {reply(engine("vocabularyReady")),
        json{{"reply", json::array({engine("progress", {{"stage", "loading_asr"}}), engine("liveReady")})}}, hang()});
  transcription_ready();
  auto session = service_->start(testing::start_input(client_id_));
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE(wait_until([&] { return service_->snapshot().live_ready; }));
  EXPECT_EQ(service_->snapshot().live_stage, TranscriptionStage::LoadingTranscriptionModel);
  EXPECT_FALSE(service_->snapshot().live_stopped);

  ASSERT_TRUE(service_->finish(true));
  auto live = handed();
  ASSERT_TRUE(live);
  // Finishing the recording does not clear the channel: whoever takes the run over can still read
  // the stage it had reached.
  EXPECT_EQ(live->stages->latest(), std::optional(EngineStage::LoadingAsr));
  // The task is waited for after the stop, because the stage is cleared by the end of the run and
  // not by the request.
  live->cancel.request_stop();
  (void)live->task.get();
  EXPECT_FALSE(live->stages->latest());
}

TEST_F(LiveTranscriptionTest, EngineStagesShowAsThePageStages) {
  FakeWorker capture(
      json::array({authorized(), json::array({started(), aac(16), pcm(1'600)}), json::array({stopped_answer(1'600)})}));
  // The capability is never announced and the engine has no steps, so no live run reports stages
  // of its own and the calls below are the only source.
  make(capture, {});
  auto session = service_->start(testing::start_input(client_id_));
  ASSERT_TRUE(session) << session.error().message();
  // Several engine stages share one page stage: PreparingAsr shows as loading the transcription
  // model, just as LoadingAsr does in the test before. The last row leaves PreparingAudio on show
  // for the check after the loop.
  const struct {
    EngineStage stage;
    TranscriptionStage shown;
  } stages[] = {{EngineStage::Diarizing, TranscriptionStage::Transcribing},
                {EngineStage::Warmup, TranscriptionStage::LoadingSpeakerModel},
                {EngineStage::RefiningVocabulary, TranscriptionStage::Refining},
                {EngineStage::PreparingAsr, TranscriptionStage::LoadingTranscriptionModel},
                {EngineStage::WritingDraft, TranscriptionStage::PreparingAudio}};
  for (const auto& s : stages) {
    service_->change_live_stage(session->id, s.stage);
    EXPECT_EQ(service_->snapshot().live_stage, s.shown);
    EXPECT_FALSE(service_->snapshot().live_stopped);
  }
  // A stage for another session is ignored. Warmup would have shown as LoadingSpeakerModel, so the
  // unchanged PreparingAudio proves that nothing was taken over.
  service_->change_live_stage("another-session", EngineStage::Warmup);
  EXPECT_EQ(service_->snapshot().live_stage, TranscriptionStage::PreparingAudio);
  // An empty stage means the live run is over: it clears the stage and also sets live_stopped,
  // which none of the real stages did.
  service_->change_live_stage(session->id, std::nullopt);
  EXPECT_FALSE(service_->snapshot().live_stage);
  EXPECT_TRUE(service_->snapshot().live_stopped);
  ASSERT_TRUE(service_->finish(false));
}

}  // namespace
}  // namespace talvorin::services::recording
