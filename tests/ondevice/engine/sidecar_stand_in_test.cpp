// The worker client and engine attempts against a scripted stand-in worker: the replies of
// engines that do not exist yet, workers that die or answer garbage, preemption and
// cancellation reaching a worker that is busy.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "engine_waiter.hpp"
#include "sidecar_fixture.hpp"
#include "ondevice/engine/compiled_model_cache.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "ondevice/engine/requests/speech_exchanges.hpp"
#include "ondevice/worker_codec/worker_executable.hpp"

namespace talvorin::ondevice::engine {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::hardware_profile;
using testing::ManualTimer;
using testing::StandIn;
using testing::StderrCapture;
namespace rq = worker_codec::request;
namespace rs = worker_codec::response;

// A full prepared reply in which only the scope varies. Callers rely on asrLoadMs being 3, since
// the first test reads it back as timings.asr_load_ms. The frame carries no id; with_id adds one
// where a test needs an id that does not match the request.
json prepared(std::string_view scope) {
  return {{"type", "prepared"},
          {"scope", scope},
          {"warmupMs", 7},
          {"computeUnits", "cpuOnly"},
          {"encoderComputeUnits", "cpuOnly"},
          {"liveEncoderComputeUnits", "cpuOnly"},
          {"reused", false},
          {"asrLoadMs", 3},
          {"diarizerLoadMs", 4}};
}
json with_id(json frame, std::string_view id) {
  frame["id"] = id;
  return frame;
}
json progress(std::string_view stage) { return {{"type", "progress"}, {"stage", stage}}; }
// One scripted step. Wrapping the typed list in json() makes an array even for a single frame,
// whereas bare braces could be taken for an object.
json reply(std::initializer_list<json> frames) { return {{"reply", json(frames)}}; }
// Each element of runs is what one worker process plays, itself an array of steps. The hello uses
// up no step, so the first step answers the first request after it. Tests whose replacement worker
// must behave differently list a second run. A null hardware leaves the key out altogether, and
// the default version is the one the client accepts.
json script(std::initializer_list<json> runs, json hardware = nullptr, std::string version = "0.18.3") {
  json s = {{"runs", json(runs)}, {"version", version}};
  if (!hardware.is_null()) s["hardware"] = std::move(hardware);
  return s;
}

TEST(SidecarStandIn, PrepareReportsStagesConfirmsResidencyAndReusesTheWorker) {
  StandIn stand_in(script({json::array({reply({progress("loading_asr"), progress("warmup"), prepared("liveRecording")}),
                                        reply({prepared("finalTranscription")})})},
                          hardware_profile(120)));
  // The manual timer records the delays it is asked for and fires only when a test calls fire_all,
  // so no test here waits for real time to pass.
  auto timer = std::make_shared<ManualTimer>();
  auto client = stand_in.client(timer);
  std::vector<worker_codec::EngineStage> stages;
  auto first =
      client->prepare({}, PrepareScope::LiveRecording, [&](worker_codec::EngineStage s) { stages.push_back(s); });
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->scope, PrepareScope::LiveRecording);
  EXPECT_EQ(first->timings.asr_load_ms, 3u);
  // The final prepared frame is the answer, not a stage, so two progress frames give exactly two
  // entries, in the order sent.
  EXPECT_EQ(stages, (std::vector{worker_codec::EngineStage::LoadingAsr, worker_codec::EngineStage::Warmup}));
  // Preparing for live recording counts for dictation too: one prepared reply turns all three
  // beliefs on.
  EXPECT_TRUE(client->speech_models_are_resident());
  EXPECT_TRUE(client->live_models_are_loaded());
  EXPECT_TRUE(client->dictation_models_are_loaded());
  ASSERT_TRUE(client->hello_profile().has_value());
  // The 120 comes from the hardware profile in the hello. Without a stored profile the timeout is
  // 60 seconds, as the version test shows.
  EXPECT_EQ(client->idle_model_timeout(), std::chrono::seconds(120));
  // A worker believed to hold the speech models is never idled out.
  EXPECT_TRUE(timer->delays().empty());

  auto second = client->prepare({}, PrepareScope::FinalTranscription, {});
  ASSERT_TRUE(second.has_value()) << second.error();
  // A log entry reads as worker number, request type and request id. One hello followed by two
  // prepares under the same worker number proves that the process was reused.
  EXPECT_EQ(stand_in.requests(), (std::vector<std::string>{"0 hello req-1", "0 prepare req-2", "0 prepare req-3"}));
  EXPECT_EQ(stand_in.starts(), 1u);
}

TEST(SidecarStandIn, FailedPreparationsAreWordedAndTheNextRequestStartsAFreshWorker) {
  struct Case {
    const char* name;
    json step;
    WorkspaceErrorCode code;
    std::string message;
    std::string log;
  };
  // Replies that break the protocol map to Internal, while a dead worker or an error reply maps to
  // ModelUnavailable. An error reply logs nothing and its own text, "no models", does not reach
  // the user. The garbage row passes the length 9 explicitly because a string built from the
  // literal alone would end at its first zero byte.
  const Case cases[] = {
      {"prepared for another scope", reply({prepared("dictation")}), WorkspaceErrorCode::Internal,
       "The speech engine stopped unexpectedly. Try again.", "talvorin: error: talvorin-speech: unexpected reply to prepare\n"},
      {"error reply", reply({{{"type", "error"}, {"message", "no models"}}}), WorkspaceErrorCode::ModelUnavailable,
       "Speech models couldn\u2019t be prepared for this computer. Restart Talvorin and try again.", ""},
      {"worker dies mid-request", json{{"reply", json::array({progress("loading_asr")})}, {"action", "die"}},
       WorkspaceErrorCode::ModelUnavailable, "The speech engine stopped unexpectedly. Try again.",
       "talvorin: error: talvorin-speech: worker stopped during prepare\n"},
      {"garbage", json{{"garbage", std::string("\x05\x00\x00\x00hello", 9)}}, WorkspaceErrorCode::Internal,
       "The speech engine stopped unexpectedly. Try again.",
       "talvorin: error: talvorin-speech: invalid frame during prepare: response is not a known message\n"},
      {"reply for another request", reply({with_id(prepared("liveRecording"), "req-99")}), WorkspaceErrorCode::Internal,
       "The speech engine stopped unexpectedly. Try again.",
       "talvorin: error: talvorin-speech: invalid frame during prepare: response for another request\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first run fails as the row says and the second answers properly, so the retry below can
    // succeed only on a new worker.
    StandIn stand_in(script({json::array({c.step}), json::array({reply({prepared("liveRecording")})})}));
    auto client = stand_in.client(std::make_shared<ManualTimer>());
    // Capture starts just before the failing call because the whole text is compared; a stray line
    // from anywhere else in that span would fail the row.
    StderrCapture stderr_text;
    auto failed = client->prepare({}, PrepareScope::LiveRecording, {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code(), c.code);
    EXPECT_EQ(failed.error().message(), c.message);
    EXPECT_EQ(stderr_text.text(), c.log);
    // Even a well-formed error reply costs the worker its life: after any of these failures no
    // process and no belief about loaded models may remain.
    EXPECT_FALSE(client->worker_pid().has_value());
    EXPECT_FALSE(client->live_models_are_loaded());

    auto next = client->prepare({}, PrepareScope::LiveRecording, {});
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(stand_in.starts(), 2u);
    // Request ids belong to the client, not to the worker. The first worker used req-1 for hello
    // and req-2 for the failed prepare, so its successor starts at req-3.
    EXPECT_TRUE(stand_in.saw("1 hello req-3"));
    EXPECT_TRUE(stand_in.saw("1 prepare req-4"));
  }
}

TEST(SidecarStandIn, AnotherEngineVersionIsRefusedWithTheReinstallMessage) {
  // The comparison is exact: a missing patch number or a trailing space is refused just like a
  // different number.
  for (const std::string version : {"0.18.4", "0.18", "0.18.3 ", "1.18.3"}) {
    SCOPED_TRACE(version);
    StandIn stand_in(script({json::array()}, hardware_profile(90), version));
    auto client = stand_in.client(std::make_shared<ManualTimer>());
    auto refused = client->prepare({}, PrepareScope::Dictation, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::ModelUnavailable);
    EXPECT_EQ(refused.error().message(), "The speech engine needs an update. Reinstall Talvorin and try again.");
    // The refused hello did carry a profile with 90, but nothing of it is kept, so the timeout
    // stays at the 60 second default.
    EXPECT_FALSE(client->hello_profile().has_value());
    EXPECT_EQ(client->idle_model_timeout(), std::chrono::seconds(60));
  }
}

TEST(SidecarStandIn, ResidencyRacesWithMemoryPressureNeverClaimModels) {
  StandIn stand_in(
      script({json::array({reply({progress("loading_asr"), prepared("dictation")}), reply({prepared("dictation")})})}));
  auto timer = std::make_shared<ManualTimer>();
  auto client = stand_in.client(timer);
  // The callback runs while the prepare is still waiting for its final frame, so the pressure
  // change lands between the request and its reply. Even a change to "no pressure" in that window
  // voids the claim, because the reply may describe models that were dropped meanwhile.
  auto raced = client->prepare({}, PrepareScope::Dictation,
                               [&](worker_codec::EngineStage) { client->memory_pressure_changed(false); });
  ASSERT_TRUE(raced.has_value()) << raced.error();
  EXPECT_FALSE(client->dictation_models_are_loaded());
  // With no claim on the models the worker counts as idle after the request, so one shutdown is
  // armed at the default delay.
  EXPECT_EQ(timer->delays(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(60)}));

  // Here the pressure is on before the request begins and stays on. The prepare still succeeds,
  // but its reply is not taken as proof that the models stay loaded.
  client->memory_pressure_changed(true);
  auto under_pressure = client->prepare({}, PrepareScope::Dictation, {});
  ASSERT_TRUE(under_pressure.has_value());
  EXPECT_FALSE(client->dictation_models_are_loaded());
}

TEST(SidecarStandIn, IdleShutdownLetsAnIdleWorkerGoAndNothingElse) {
  StandIn stand_in(script(
      {json::array({reply({prepared("dictation")}), reply({prepared("dictation")}), reply({prepared("dictation")})})},
      hardware_profile(10)));
  auto timer = std::make_shared<ManualTimer>();
  auto client = stand_in.client(timer);
  ASSERT_TRUE(client->prepare({}, PrepareScope::Dictation, {}).has_value());
  // The profile asks for 10 seconds and 60 are armed, so short values are raised to a lower bound.
  // Preparing dictation does arm the timer, unlike the live recording scope in the first test.
  EXPECT_EQ(timer->delays(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(60)}));
  const pid_t pid = client->worker_pid().value();

  {
    // A request holds the lock: the expiry does nothing.
    auto busy = client->lock_pipes();
    // The expiry runs while this scope holds the pipes, so it has to give up when the lock is
    // taken. Waiting for the lock here would hang the test.
    timer->fire_all();
  }
  EXPECT_EQ(client->worker_pid(), pid);

  client->schedule_idle_shutdown_after(std::chrono::seconds(1));
  // Request starts are what make an expiry stale: the worker is still idle and the lock is free,
  // yet the armed shutdown must not touch it.
  client->begin_request();  // a later request started: the armed expiry is stale
  timer->fire_all();
  EXPECT_EQ(client->worker_pid(), pid);

  client->schedule_idle_shutdown_after(std::chrono::seconds(1));
  client->schedule_idle_shutdown_after(std::chrono::seconds(2));
  timer->fire_all();  // the first shuts the worker down, the second finds nothing
  EXPECT_FALSE(client->worker_pid().has_value());
  EXPECT_TRUE(testing::process_gone(pid));
  // The worker is asked to leave with a request of its own. The id req-3 follows directly on hello
  // and prepare, which also shows that the two ignored expiries sent nothing.
  EXPECT_TRUE(stand_in.saw("0 shutdown req-3"));
  EXPECT_FALSE(client->dictation_models_are_loaded());

  // After an idle shutdown the client needs no reset: the next prepare starts worker number 1 by
  // itself.
  ASSERT_TRUE(client->prepare({}, PrepareScope::Dictation, {}).has_value());
  EXPECT_EQ(stand_in.starts(), 2u);

  // Believed to hold the speech models: nothing is armed.
  client->mark_transcription_resident(true, true);
  // Earlier delays stay in the timer's list, so the check is that the count does not grow rather
  // than that the list is empty.
  const auto armed = timer->delays().size();
  client->schedule_idle_shutdown_after(std::chrono::seconds(1));
  EXPECT_EQ(timer->delays().size(), armed);
}

TEST(SidecarStandIn, VocabularyRepliesAreChecked) {
  struct Case {
    const char* name;
    json step;
    std::optional<std::string> error;
  };
  // An error reply from the worker becomes a sentence for the user, whereas a reply of the wrong
  // type is reported in protocol terms. The third row uses liveReady, a known message that simply
  // does not answer this request.
  const Case cases[] = {
      {"ready", reply({{{"type", "vocabularyReady"}}}), std::nullopt},
      {"error", reply({{{"type", "error"}, {"message", "x"}}}), "Approved vocabulary couldn't be prepared. Try again."},
      {"other reply", reply({{{"type", "liveReady"}}}), "vocabulary was not acknowledged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn stand_in(script({json::array({c.step})}));
    auto client = stand_in.client(std::make_shared<ManualTimer>());
    // The calls below work on pipes the caller has already locked, so the guard is taken once and
    // passed along, and the worker must be running before the vocabulary is sent.
    auto guard = client->lock_pipes();
    ASSERT_TRUE(client->ensure_running(*guard).has_value());
    domain::vocabulary::ApprovedVocabulary vocabulary;
    vocabulary.terms.push_back({"sertraline", {}});
    auto sent = client->configure_vocabulary(*guard, vocabulary);
    if (!c.error) {
      EXPECT_TRUE(sent.has_value());
      continue;
    }
    ASSERT_FALSE(sent.has_value());
    // The error is a variant of types that share message(), so visiting it compares the wording
    // whichever kind came back.
    std::visit([&](const auto& e) { EXPECT_EQ(e.message(), *c.error); }, sent.error());
  }
}

TEST(SidecarStandIn, DictationRepliesMustBelongToTheRunAndOperation) {
  const auto generation = domain::Uuid::parse("6f1c2a4e-8b3d-4e5f-9a0b-1c2d3e4f5a6b").value();
  const auto other = domain::Uuid::parse("00000000-0000-4000-8000-000000000000").value();
  // Builds a reply with one final segment. Only the generation and the stopped flag vary, as these
  // two decide whether the reply is accepted.
  auto text = [](const domain::Uuid& g, bool stopped) {
    return json{{"type", "dictationText"},
                {"generation", g.to_string()},
                {"events", json::array({{{"segment", 0}, {"kind", "final"}, {"text", "hello"}}})},
                {"stopped", stopped}};
  };
  struct Case {
    const char* name;
    json frame;
    DictationOperation operation;
    std::optional<std::string> error;
  };
  // The stopped flag must agree with the operation in both directions: Stop with false and Audio
  // with true are both refused. A foreign generation is refused even though its flag fits. For
  // error replies the operation picks the sentence, so Start and Flush read differently.
  const Case cases[] = {
      {"audio reply", text(generation, false), DictationOperation::Audio, std::nullopt},
      {"stop reply", text(generation, true), DictationOperation::Stop, std::nullopt},
      {"stop without the flag", text(generation, false), DictationOperation::Stop,
       "dictation reply belongs to another run"},
      {"audio with the flag", text(generation, true), DictationOperation::Audio,
       "dictation reply belongs to another run"},
      {"another generation", text(other, false), DictationOperation::Flush, "dictation reply belongs to another run"},
      {"error on start",
       {{"type", "error"}, {"message", "x"}},
       DictationOperation::Start,
       "Dictation couldn't prepare. Try again."},
      {"error on flush",
       {{"type", "error"}, {"message", "x"}},
       DictationOperation::Flush,
       "Dictation couldn't finish the phrase. Try again."},
      {"another reply", {{"type", "liveReady"}}, DictationOperation::Audio, "dictation reply belongs to another run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn stand_in(script({json::array({reply({c.frame})})}));
    auto client = stand_in.client(std::make_shared<ManualTimer>());
    auto guard = client->lock_pipes();
    ASSERT_TRUE(client->ensure_running(*guard).has_value());
    const std::string id = client->next_request_id();
    // A flush is sent in all rows, whatever the operation under test, because the scripted reply
    // does not depend on the request. The operation matters only in the dictation_response call
    // below.
    ASSERT_TRUE(client->write(*guard, id, rq::DictationFlush{generation.to_string()}).has_value());
    std::vector<protocol::DictationDelta> consumed;
    // The consumer receives the events only once the reply has been accepted. Refused rows check
    // that consumed stayed empty, so text from another run cannot slip through beside an error.
    auto got = dictation_response(*client, *guard, id, generation, c.operation,
                                  [&](std::vector<worker_codec::DictationDelta>&& events) -> RequestResult<int> {
                                    consumed = std::move(events);
                                    return 1;
                                  });
    if (!c.error) {
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(consumed.size(), 1u);
      EXPECT_EQ(consumed[0].text, "hello");
      continue;
    }
    ASSERT_FALSE(got.has_value());
    std::visit([&](const auto& e) { EXPECT_EQ(e.message(), *c.error); }, got.error());
    EXPECT_TRUE(consumed.empty());
  }
}

// ---- Attempts under the scheduler ----

// A worker request inside an attempt, as every engine request is written.
Result<int> prepare_exchange(SidecarClient& client, std::stop_token token,
                             const worker_codec::ProgressCallback& on_progress) {
  // The token can end the wait for the lock. In that case the guard is empty, no worker was
  // touched, and the attempt returns a cancellation without going through fail_exchange.
  auto guard = client.lock_pipes(token);
  if (!guard) return std::unexpected(WorkspaceError::cancelled("On-device processing cancelled."));
  // Called only once the lock is held. It makes an idle shutdown armed earlier stale, so that one
  // cannot hit the worker during this exchange.
  client.begin_request();
  // From here on failures go through fail_exchange with the guard still held. It words the error
  // for the user and gets rid of a worker whose pipes may be out of step.
  if (auto started = client.ensure_running(*guard); !started) {
    return std::unexpected(client.fail_exchange(*guard, ExchangeOutcome(started.error()), "prepare"));
  }
  auto answer = client.request(*guard, rq::Prepare{PrepareScope::FinalTranscription, {}}, {}, on_progress);
  if (!answer) return std::unexpected(client.fail_exchange(*guard, ExchangeOutcome(answer.error()), "prepare"));
  // A reply did arrive but is of another type, so the reply itself, not an error, is handed over
  // as the outcome.
  if (!std::holds_alternative<rs::Prepared>(*answer)) {
    return std::unexpected(client.fail_exchange(*guard, ExchangeOutcome(*answer), "prepare"));
  }
  return 1;
}

// Signals once the busy worker has reported progress, i.e. holds the request.
struct Reached {
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false;
  // The flag is set under the mutex before the notification, so a thread that starts waiting after
  // mark() still sees it and does not miss the signal.
  void mark() {
    std::lock_guard lock(mutex);
    reached = true;
    changed.notify_all();
  }
  // Returns false when the patience runs out, so a worker that never reports progress fails the
  // test instead of leaving a helper thread blocked.
  bool wait() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, testing::kStatePatience, [&] { return reached; });
  }
};

TEST(SidecarStandIn, PreemptionStopsTheBusyWorkerAndHandsTheLeaseOver) {
  // The first worker takes the summary's request and never answers it.
  StandIn stand_in(script({json::array({json{{"reply", json::array({progress("warmup")})}}}),
                           json::array({reply({prepared("finalTranscription")})})}));
  ModelCoordinator coordinator(stand_in.client(std::make_shared<ManualTimer>()));
  auto lease = coordinator.acquire_work(testing::work(6, EngineWorkKind::Summary), {}, {});
  ASSERT_TRUE(lease.has_value());

  // Both objects are declared before the thread that refers to them. Locals are destroyed in
  // reverse order and a jthread joins on destruction, so they outlive it even if an assertion
  // leaves the test early.
  Reached reached;
  std::optional<testing::Waiter> live;
  std::jthread preempt([&] {
    if (!reached.wait()) return;
    // Queues live transcription at priority 0 against the summary's 6. It happens only after
    // progress was seen, so the preemption meets a worker that holds the request.
    live.emplace(coordinator.shared_scheduler(), testing::work(0, EngineWorkKind::LiveTranscription));
  });
  // This call blocks on a worker that will not answer. What ends it is the stop token handed to
  // the exchange, which the preemption triggers.
  auto attempt = coordinator.execute_attempt(*lease, {}, [&](std::stop_token token) {
    return prepare_exchange(coordinator.sidecar(), token, [&](const worker_codec::EngineProgress&) { reached.mark(); });
  });
  // The join must come before live is read: the helper thread fills the optional, and only the
  // join makes that visible here without a race.
  preempt.join();
  ASSERT_TRUE(attempt.is_preempted());
  const auto starts_before = stand_in.starts();
  EXPECT_EQ(starts_before, 1u);
  ASSERT_TRUE(live.has_value());
  // A preempted attempt does not free the engine by itself. The lease is still held, so the live
  // work keeps waiting until the old worker is gone.
  EXPECT_FALSE(live->granted());

  // The lease is moved in and given up as part of the reaping. Afterwards the first process is
  // gone and the waiter is admitted, so two workers do not overlap.
  ASSERT_TRUE(coordinator.reap_after_attempt(std::move(*lease)).has_value());
  EXPECT_FALSE(coordinator.sidecar().worker_pid().has_value());
  ASSERT_TRUE(live->wait_result());
  ASSERT_TRUE(live->granted());
  // Runs under the lease that the waiter was granted. The new worker plays the second run, which
  // does answer, bringing the starts from 1 to 2.
  auto next = coordinator.execute_attempt(
      *live->result(), {}, [&](std::stop_token token) { return prepare_exchange(coordinator.sidecar(), token, {}); });
  ASSERT_TRUE(next.is_done());
  EXPECT_TRUE(next.value().has_value());
  EXPECT_EQ(stand_in.starts(), 2u);
}

TEST(SidecarStandIn, CancellationReachesTheWorkerAndItIsReaped) {
  StandIn stand_in(script({json::array({json{{"reply", json::array({progress("warmup")})}}})}));
  ModelCoordinator coordinator(stand_in.client(std::make_shared<ManualTimer>()));
  auto lease = coordinator.acquire_work(testing::work(3), {}, {});
  ASSERT_TRUE(lease.has_value());
  std::stop_source cancel;
  Reached reached;
  std::optional<pid_t> busy_pid;
  std::jthread canceller([&] {
    if (reached.wait()) cancel.request_stop();
  });
  auto attempt = coordinator.execute_attempt(*lease, cancel.get_token(), [&](std::stop_token token) {
    return prepare_exchange(coordinator.sidecar(), token, [&](const worker_codec::EngineProgress&) {
      // The pid is read while the worker is busy, because after the cancellation the client may no
      // longer know it. It is needed below to check that this very process has ended.
      busy_pid = coordinator.sidecar().worker_pid();
      reached.mark();
    });
  });
  canceller.join();
  ASSERT_TRUE(attempt.is_cancelled());
  ASSERT_TRUE(busy_pid.has_value());
  EXPECT_TRUE(stand_in.saw("0 prepare req-2"));
  ASSERT_TRUE(coordinator.reap_after_attempt(std::move(*lease)).has_value());
  EXPECT_TRUE(testing::process_gone(*busy_pid));
  // Cancelling one piece of work must not harm the rest: the scheduler stays open for new work and
  // no blocker is left behind.
  EXPECT_FALSE(coordinator.scheduler().is_closed());
  EXPECT_FALSE(coordinator.active_blocker().has_value());
}

TEST(SidecarStandIn, WaitersAreAdmittedInPriorityOrderAsEachLeaseIsDropped) {
  auto scheduler = EngineScheduler::create();
  auto holder = scheduler->acquire(testing::work(10, EngineWorkKind::Preparation), {}, {});
  ASSERT_TRUE(holder.has_value());
  // The waiters join in the order 8, 2, 6, and each is seen waiting before the next one joins.
  // Arrival order therefore differs from priority order, and the releases below must admit 2, then
  // 6, then 8.
  testing::Waiter search(scheduler, testing::work(8, EngineWorkKind::Search));
  ASSERT_TRUE(search.wait_positions(1));
  testing::Waiter enrollment(scheduler, testing::work(2, EngineWorkKind::VoiceEnrollment));
  ASSERT_TRUE(enrollment.wait_positions(1));
  testing::Waiter summary(scheduler, testing::work(6, EngineWorkKind::Summary));
  ASSERT_TRUE(summary.wait_positions(1));
  // A better priority alone does not preempt: the preparation at 10 keeps its lease although
  // enrollment waits at 2. Compare the test above, where live transcription does interrupt a
  // summary.
  EXPECT_FALSE(holder->is_preempted());

  holder->release();
  ASSERT_TRUE(enrollment.wait_result());
  // Dropping a lease admits a single waiter. Summary must still be waiting while enrollment holds
  // the engine.
  EXPECT_FALSE(summary.granted());
  enrollment.result()->release();
  ASSERT_TRUE(summary.wait_result());
  EXPECT_FALSE(search.granted());
  summary.result()->release();
  ASSERT_TRUE(search.wait_result());
  EXPECT_TRUE(search.granted());
}

TEST(SidecarStandIn, ReapWithoutAWorkerSucceedsAndClearsBeliefs) {
  StandIn stand_in(script({json::array()}));
  auto client = stand_in.client(std::make_shared<ManualTimer>());
  // Sets a belief although no worker was ever started, so the interrupt has something to clear but
  // no process to stop.
  client->set_language_model_loaded();
  auto guard = client->lock_pipes();
  EXPECT_TRUE(client->interrupt_locked(*guard).has_value());
  EXPECT_FALSE(client->language_model_is_loaded());
}

// ---- Where the worker is found; the compiled-model cache sweep ----

TEST(WorkerLocation, OnlyRegularFilesBesideTheApplicationCount) {
  testing::TempFolder folder;
  const auto app = folder.path() / "talvorin";
  const auto triple = folder.path() / worker_codec::kWorkerTripleName;
  const auto plain = folder.path() / worker_codec::kWorkerPlainName;
  // Resolves anew on each call, since the test changes the folder's contents between the checks.
  auto found = [&]() { return worker_codec::resolve_worker_executable_beside(app); };

  auto missing = found();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), WorkspaceErrorCode::ModelUnavailable);
  EXPECT_EQ(missing.error().message(), "The speech engine is missing from this build of Talvorin.");

  std::filesystem::create_directory(triple);  // a folder of that name does not count
  std::ofstream(plain) << "x";
  // With a folder in the way of the first name, the search moves on to the plain name instead of
  // failing.
  EXPECT_EQ(found().value(), plain);
  std::filesystem::remove(triple);
  std::ofstream(triple) << "x";
  // Both files now exist and the triple name wins, so the plain name is only the fallback.
  EXPECT_EQ(found().value(), triple);

  // Not knowing where the application lies is an Internal error, unlike a worker that is absent
  // from a known folder.
  auto unknown = worker_codec::resolve_worker_executable_beside(std::nullopt);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code(), WorkspaceErrorCode::Internal);
  EXPECT_EQ(unknown.error().message(), "Could not locate the application.");
}

TEST(CompiledModelCache, OnlyTemporaryBundleNamesNameAProcess) {
  // A match needs some text before ".tmp.", a positive decimal pid, an underscore, at least one
  // hex digit after an optional 0x, and ".bundle" at the very end. The last ".tmp." counts:
  // "a.tmp.b.tmp.77_0xff.bundle" gives 77. The pid 3000000000 is refused because it does not fit a
  // 32-bit pid_t, whose maximum is 2147483647.
  const std::pair<const char*, std::optional<pid_t>> names[] = {
      {"encoder.tmp.4242_0x7f3a.bundle", 4242},
      {"a.tmp.b.tmp.77_0xff.bundle", 77},
      {"a.tmp.1_F.bundle", 1},
      {"encoder.tmp.4242.bundle", std::nullopt},
      {".tmp.4242_ab.bundle", std::nullopt},
      {"encoder.tmp.0_ab.bundle", std::nullopt},
      {"a.tmp.77_0x.bundle", std::nullopt},
      {"a.tmp.77_.bundle", std::nullopt},
      {"a.tmp.77_ag.bundle", std::nullopt},
      {"a.tmp.3000000000_a.bundle", std::nullopt},
      {"a.tmp.77_ab.bundlex", std::nullopt},
  };
  for (const auto& [name, pid] : names) EXPECT_EQ(cache_cleanup::orphan_pid(name), pid) << name;
}

TEST(CompiledModelCache, SweepRemovesOnlyTemporaryBundlesOfProcessesThatAreGone) {
  testing::TempFolder folder;
  const auto root = folder.path() / "cache";
  // Bundles are swept only at this depth: root, version folder, model folder, bundle. The inner
  // folder in the first bundle makes it non-empty, so removing it has to be recursive.
  const auto model = root / "6.1.0" / "encoder";
  for (const char* name : {"e.tmp.100_a.bundle/inner", "e.tmp.200_a.bundle", "e.bundle", "e.tmp.300_a.bundle"}) {
    std::filesystem::create_directories(model / name);
  }
  std::filesystem::create_directories(root / "6.1.0" / "x.tmp.101_a.bundle");    // too shallow
  std::filesystem::create_directories(model / "deeper" / "x.tmp.102_a.bundle");  // too deep
  std::ofstream(model / "f.tmp.103_a.bundle") << "a file";
  // The link carries a matching name but points at a bundle that must stay. The sweep may neither
  // follow it nor remove it.
  std::filesystem::create_directory_symlink(model / "e.tmp.200_a.bundle", model / "l.tmp.104_a.bundle");
  std::vector<pid_t> asked;
  // Answers whether a process is alive, so true protects the bundle: only pid 200 counts as
  // running. It also records the pids it was asked about for the check below.
  auto dead_except_200 = [&](pid_t pid) {
    asked.push_back(pid);
    return pid == 200;
  };
  auto removed = cache_cleanup::clean(root, dead_except_200);
  ASSERT_TRUE(removed.has_value());
  // Only 100 and 300 qualify: 200 is alive, and the others have the wrong name, depth or file
  // type.
  EXPECT_EQ(*removed, 2u);
  EXPECT_FALSE(std::filesystem::exists(model / "e.tmp.100_a.bundle"));
  EXPECT_FALSE(std::filesystem::exists(model / "e.tmp.300_a.bundle"));
  for (auto kept :
       {model / "e.tmp.200_a.bundle", model / "e.bundle", root / "6.1.0" / "x.tmp.101_a.bundle",
        model / "deeper" / "x.tmp.102_a.bundle", model / "f.tmp.103_a.bundle", model / "l.tmp.104_a.bundle"}) {
    // symlink_status looks at the entry itself, so the check covers the link and not merely the
    // folder it points to.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(kept))) << kept;
  }
  EXPECT_EQ(std::ranges::count(asked, 100), 2) << "asked again right before the removal";

  // A 33rd dead bundle waits for the next run.
  for (int i = 0; i < 33; ++i)
    std::filesystem::create_directories(model / ("m.tmp." + std::to_string(1000 + i) + "_a.bundle"));
  // One run removes at most 32 bundles. Of the 33 made above, 32 go now and the last one in the
  // following call; the living 200 is not counted.
  EXPECT_EQ(cache_cleanup::clean(root, dead_except_200).value(), 32u);
  EXPECT_EQ(cache_cleanup::clean(root, dead_except_200).value(), 1u);

  // A cache that does not exist yet is a success with nothing removed, not an error.
  EXPECT_EQ(cache_cleanup::clean(folder.path() / "missing", dead_except_200).value(), 0u);
  std::filesystem::create_directory_symlink(folder.path(), folder.path() / "linked");
  std::filesystem::create_directories(model / "e.tmp.105_a.bundle");
  // The path leads to the real cache, but through a linked parent folder. The sweep then removes
  // nothing, so the fresh dead bundle 105 survives.
  EXPECT_EQ(cache_cleanup::clean(folder.path() / "linked" / "cache", dead_except_200).value(), 0u);
  EXPECT_TRUE(std::filesystem::exists(model / "e.tmp.105_a.bundle"));

  EXPECT_EQ(compiled_model_cache_folder(std::string("/home/someone")),
            std::filesystem::path("/home/someone/.cache/app.talvorin.speech"));
  EXPECT_FALSE(compiled_model_cache_folder(std::nullopt).has_value());
}

}  // namespace
}  // namespace talvorin::ondevice::engine

namespace talvorin::ondevice::engine {
namespace {

// Sets or unsets one environment variable for a scope and puts the earlier state back at the end.
// The environment belongs to the whole process, so without this a change would leak into later
// tests.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before anything is set, because setenv may invalidate the pointer
    // that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    // An empty old_ means the variable did not exist, which is restored by unsetting it. That is
    // different from setting it to an empty string.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The order of variables in an environment is not fixed, so the lines are sorted before they are
// compared with a list.
std::vector<std::string> sorted_lines(const std::filesystem::path& file) {
  auto lines = testing::read_lines(file);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(SidecarStandIn, TheWorkerGetsAClearedEnvironment) {
  StandIn stand_in(script({json::array()}));
  auto client = stand_in.client(std::make_shared<ManualTimer>());
  const std::string home = (stand_in.folder() / "home").string();
  ScopedEnvironment tmp("TMPDIR", "/tmp/talvorin-test");
  ScopedEnvironment extra("TALVORIN_NOT_FOR_THE_WORKER", "1");
  {
    // The client already exists at this point, so the test also shows that the variables are read
    // when a worker starts, not when the client is created.
    ScopedEnvironment with_home("HOME", home);
    auto guard = client->lock_pipes();
    ASSERT_TRUE(client->ensure_running(*guard).has_value());
  }
  // The full list is compared, so any additional variable would fail the test. HOME and TMPDIR are
  // passed on, PATH has a fixed value, and the extra variable set above is absent.
  EXPECT_EQ(sorted_lines(stand_in.folder() / "environment-0"),
            (std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin", "TMPDIR=/tmp/talvorin-test"}));
  // A running worker would be reused with its old environment, so it has to go before the case
  // without HOME can be observed.
  ASSERT_TRUE(client->interrupt_and_reap().has_value());
  {
    ScopedEnvironment without_home("HOME", std::nullopt);
    auto guard = client->lock_pipes();
    ASSERT_TRUE(client->ensure_running(*guard).has_value());
  }
  // An unset HOME is left out rather than passed on as an empty value.
  EXPECT_EQ(sorted_lines(stand_in.folder() / "environment-1"),
            (std::vector<std::string>{"PATH=/usr/bin:/bin", "TMPDIR=/tmp/talvorin-test"}));
}

TEST(SidecarStandIn, TheWorkerRunsInTheModelsFolderAndAMissingOneIsReported) {
  StandIn stand_in(script({json::array()}));
  auto options = stand_in.options(std::make_shared<ManualTimer>());
  // The folder is named but deliberately not created yet, so the first start has to fail.
  options.work_folder = stand_in.folder() / "models";
  auto client = SidecarClient::create(std::move(options));

  {
    auto guard = client->lock_pipes();
    auto refused = client->ensure_running(*guard);
    ASSERT_FALSE(refused.has_value());
    const auto* error = std::get_if<WorkspaceError>(&refused.error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), WorkspaceErrorCode::ModelUnavailable);
    EXPECT_EQ(error->message(), "The speech engine could not be started.");
  }
  EXPECT_FALSE(client->worker_pid().has_value());
  EXPECT_EQ(stand_in.starts(), 0u);

  // Once the folder exists the next request starts the worker there.
  std::filesystem::create_directory(stand_in.folder() / "models");
  {
    auto guard = client->lock_pipes();
    ASSERT_TRUE(client->ensure_running(*guard).has_value());
  }
  const pid_t pid = client->worker_pid().value();
  // On Linux, /proc/<pid>/cwd links to the working directory of a process with symlinks resolved,
  // so the expected path is made canonical before comparing.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd"),
            std::filesystem::canonical(stand_in.folder() / "models"));
  EXPECT_EQ(stand_in.starts(), 1u);
}

}  // namespace
}  // namespace talvorin::ondevice::engine

namespace talvorin::ondevice::engine {
namespace {

TEST(SidecarStandIn, AnExchangeThatStopsWatchingItsTokenCanStillReadItsReply) {
  StandIn stand_in(script({json::array({reply({{{"type", "vocabularyReady"}}})})}));
  auto client = stand_in.client(std::make_shared<ManualTimer>());
  std::stop_source cancel;
  auto guard = client->lock_pipes(cancel.get_token());
  ASSERT_TRUE(client->ensure_running(*guard).has_value());
  const std::string id = client->next_request_id();
  // The 2 in the request matches the two payload bytes that follow; the span leaves out the
  // literal's terminating zero.
  ASSERT_TRUE(client->write(*guard, id, rq::SetVocabulary{2}, std::as_bytes(std::span("{}", 2))).has_value());
  cancel.request_stop();
  // The token is already stopped here. Without this call the wait below would end as cancelled
  // instead of reading the reply that is on its way.
  guard->stop_watching();
  // With the token no longer watched, the deadline is what keeps the wait from lasting forever if
  // no reply comes.
  guard->set_deadline(std::chrono::steady_clock::now() + testing::kStatePatience);
  auto reply = client->await(*guard, id);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(std::holds_alternative<rs::VocabularyReady>(*reply));
  // Only the waiting ignores the token. The guard still reports the cancellation, so the caller
  // can act on it after reading the reply.
  EXPECT_TRUE(guard->cancelled());
}

TEST(SidecarStandIn, ACancelledExchangeEndsItsWaitAtOnce) {
  StandIn stand_in(script({json::array({json::object()})}));  // the request is never answered
  auto client = stand_in.client(std::make_shared<ManualTimer>());
  std::stop_source cancel;
  auto guard = client->lock_pipes(cancel.get_token());
  ASSERT_TRUE(client->ensure_running(*guard).has_value());
  const std::string id = client->next_request_id();
  ASSERT_TRUE(client->write(*guard, id, rq::LiveSnapshot{}).has_value());
  std::jthread canceller([&] {
    // The stop is requested only once the worker has logged the request, so it hits an exchange
    // already under way and not the write before it.
    if (eventually([&] { return stand_in.saw("0 liveSnapshot " + id); })) cancel.request_stop();
  });
  // No deadline is set, so the cancellation is what ends this wait.
  auto reply = client->await(*guard, id);
  ASSERT_FALSE(reply.has_value());
  const auto* fault = std::get_if<worker_codec::ProtocolError>(&reply.error());
  ASSERT_NE(fault, nullptr);
  // At this level a cancellation shows up as an I/O error inside a protocol error. fail_exchange
  // below turns it into the Cancelled error for the user and stops the worker, which still owes a
  // reply.
  EXPECT_EQ(fault->io_error(), std::errc::operation_canceled);
  const WorkspaceError error = client->fail_exchange(*guard, ExchangeOutcome(reply.error()), "live");
  EXPECT_EQ(error.code(), WorkspaceErrorCode::Cancelled);
  EXPECT_EQ(error.message(), "On-device processing cancelled.");
  EXPECT_FALSE(client->worker_pid().has_value());
}

}  // namespace
}  // namespace talvorin::ondevice::engine

namespace talvorin::ondevice::engine {
namespace {

TEST(SidecarStandIn, ApplicationExitStopsEngineWorkAndTheWorker) {
  StandIn stand_in(script({json::array()}));
  ModelCoordinator coordinator(stand_in.client(std::make_shared<ManualTimer>()));
  {
    // The guard is confined to this scope so the pipes are free when the exit below wants to send
    // its shutdown request.
    auto guard = coordinator.sidecar().lock_pipes();
    ASSERT_TRUE(coordinator.sidecar().ensure_running(*guard).has_value());
  }
  const pid_t pid = coordinator.sidecar().worker_pid().value();
  coordinator.stop_engine_for_exit();
  // Exit closes the scheduler as well as ending the worker, so even work at priority 0 is turned
  // away afterwards with its own message.
  EXPECT_TRUE(coordinator.scheduler().is_closed());
  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_TRUE(stand_in.saw("0 shutdown req-2"));
  auto refused = coordinator.acquire_work(testing::work(0), {}, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "On-device processing is stopping.");
}

}  // namespace
}  // namespace talvorin::ondevice::engine
