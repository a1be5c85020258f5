// TranscriptionService on a real encrypted workspace with the real job table and the scripted
// engine worker: jobs from stored audio, from an import's retained audio and from a finished
// recording with its live result; failure, retry, lock and unlock, consent withdrawal.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "domain/transcript/word_attribution.hpp"
#include "ondevice/engine/preparation.hpp"
#include "platform/log/stderr_pipe.hpp"
#include "services/transcription/transcription_service.hpp"
#include "tests/core/audio/adts_stream.hpp"
#include "tests/ondevice/engine/engine_frames.hpp"
#include "tests/ondevice/engine/sidecar_fixture.hpp"
#include "tests/vault/recording/recording_fixture.hpp"
#include "vault/recording/recording_sessions.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/sessions/transcript_read.hpp"

namespace talvorin::services::transcription {
namespace {

using nlohmann::json;
using ondevice::engine::testing::eventually;
using ondevice::engine::testing::frame;
using ondevice::engine::testing::runs_script;
using ondevice::engine::testing::StandIn;
using ondevice::engine::testing::step;
namespace attribution = domain::transcript::attribution;

// Every figure is zero because the tests here read nothing back from this block. It only gives
// result_step() a vocabulary entry with its numbers filled in.
json measurement() {
  return {{"preparationMs", 0},   {"lookupMs", 0},          {"ctcMs", 0},           {"ctcLoadMs", 0},
          {"scoringMs", 0},       {"tokenizerLoads", 0},    {"ctcModelLoads", 0},   {"ctcComputations", 0},
          {"ctcAudioSeconds", 0}, {"ctcEncodedSeconds", 0}, {"ctcAudioFraction", 0}};
}

// Builds one recognised word with eight speaker slots: the given channel gets 0.9 and the other
// seven 0.0. Channel 1 gives 0.0, 0.9, then six zeros. A channel outside 0 to 7 would leave all
// eight at zero, so the word would carry no speaker evidence.
json word(const std::string& text, double start, double end, int channel) {
  json probabilities = json::array();
  for (int c = 0; c < 8; ++c) probabilities.push_back(c == channel ? 0.9 : 0.0);
  return {{"text", text}, {"start", start}, {"end", end}, {"confidence", 0.9}, {"speakerProbabilities", probabilities}};
}

// The answer of a successful run. The turn on channel 0 from 0.2 to 1.0 covers "Hello" and
// "there", and the turn on channel 1 covers "Hi", which is why the tests expect "speaker-1:Hello
// there|speaker-2:Hi". The second progress frame reports 0.3 after 0.6, so every run that uses
// this step also meets progress that goes backwards.
json result_step() {
  return step(
      {frame("progress", {{"stage", "transcribing"}, {"completedFraction", 0.6}}),
       frame("progress", {{"stage", "transcribing"}, {"completedFraction", 0.3}}),
       frame("transcribeResult",
             {{"vocabulary", measurement()},
              {"words", json::array({word("Hello", 0.2, 0.6, 0), word("there", 0.7, 1.0, 0), word("Hi", 1.5, 1.8, 1)})},
              {"speakerTurns", json::array({json{{"channel", 0}, {"start", 0.2}, {"end", 1.0}},
                                            json{{"channel", 1}, {"start", 1.5}, {"end", 1.8}}})},
              {"asrMs", 10},
              {"diarizeMs", 3},
              {"computeUnits", "cpuAndNeuralEngine"}})});
}

// One run's steps: the vocabulary, the models and the given answer to the audio's end.
std::vector<json> run_with(json audio_end, std::uint64_t asr_load_ms = 3) {
  // The order is that of the exchange: vocabulary, load, then the audio's end. Passing an empty
  // object as the last step gives a worker that loads normally but sends no result, which keeps a
  // run open for the pause and cancel tests. The default load time of 3 ms stays far below the
  // slow-load limit.
  return {step({frame("vocabularyReady")}),
          step({frame("loaded", {{"encoderComputeUnits", "cpuOnly"},
                                 {"liveEncoderComputeUnits", "cpuOnly"},
                                 {"reused", false},
                                 {"asrLoadMs", asr_load_ms},
                                 {"diarizerLoadMs", 2},
                                 {"computeUnits", "cpuOnly"}})}),
          std::move(audio_end)};
}

// Joins the encrypted workspace of the base fixture to a real job table, a real coordinator and a
// scripted worker. A test calls build() with its script first, then makes a session, starts a job
// and waits with ended(). Job records, session rows and the worker's request log are three
// separate views of the same run, and the tests compare them.
class TranscriptionServiceTest : public vault::testing::RecordingTest {
 protected:
  // The base fixture is set up first. HOME is then replaced even if it already has a value, so
  // code that reads it from here on gets this test's own folder.
  void SetUp() override {
    RecordingTest::SetUp();
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  // A job can show its final status while its run is still winding down, so the wait is on
  // running() and not on the job record. The base fixture takes the workspace down only
  // afterwards. The check is an EXPECT so that the base TearDown still runs after a timeout.
  void TearDown() override {
    // A test that ended before build() has no service to wait for.
    if (service_) {
      EXPECT_TRUE(eventually([&] { return service_->running() == 0; }));
    }
    RecordingTest::TearDown();
  }

  // Can be called again within one test. Each call replaces the worker, coordinator, edits and
  // service, while the job table, the events and the models folder stay the same. The old worker
  // goes first, while the old service still exists, so a caller must wait for running() to reach 0
  // before calling it again.
  void build(const json& engine_script) {
    stand_in_.emplace(engine_script);
    auto state =
        std::make_shared<ondevice::engine::ModelCoordinatorState>(models_.path(), jobs_, events_, std::nullopt);
    coordinator_ = ondevice::engine::ModelCoordinator::create_with(stand_in_->client(timer_), state);
    // Nothing in this fixture prepares the models, so the capability is marked ready by hand
    // before the service can ask for it.
    coordinator_->state().mark_ready(domain::speech::ModelCapability::Transcription);
    // The test keeps the same object that the service gets. A lease that a test opens through
    // edits_ is therefore one the service's commit has to wait for.
    edits_ = std::make_shared<TranscriptEdits>(vault_, nullptr);
    service_ = TranscriptionService::create({vault_, coordinator_, jobs_, nullptr, edits_});
  }

  // A session whose recording of `seconds` of a tone is stored: "Audio ready".
  std::string stored_session(int seconds) {
    // The checks in this helper are EXPECTs because gtest's ASSERT macros return without a value
    // and cannot be used in a function that returns one.
    const auto stream = talvorin::testing::real_aac(dir_ / "audio", seconds);
    EXPECT_FALSE(stream.empty());
    const auto session = start_session();
    auto writer = vault::recording::RecordingWriter::create(vault_, session).value();
    // The delay is set before any audio is appended. The frame count given to append() is at 48
    // kHz, so a session of 2 seconds is stored as 96,000 frames.
    writer.set_encoder_delay_frames(1024);
    EXPECT_TRUE(writer.append(stream, static_cast<std::uint64_t>(seconds) * 48000).has_value());
    // finish() consumes the writer, hence the move. The media is finished only after the writer
    // is, and the session is then in the state from which start() can transcribe it.
    EXPECT_TRUE(std::move(writer).finish().has_value());
    auto kept = vault::recording::finish_recording_media(vault_, session, std::nullopt, std::nullopt);
    EXPECT_TRUE(kept.has_value()) << (kept ? "" : kept.error().message());
    return session;
  }

  // Polls until the record has a final status, then reads it again. A retry keeps its job id, so
  // waiting on it here relies on restart_job() having moved the record out of its failed state
  // before it returns.
  workflow::jobs::JobRecord ended(const std::string& job_id) {
    EXPECT_TRUE(eventually([&] {
      auto record = jobs_->get(job_id);
      return record && domain::speech::is_terminal(record->status);
    })) << "the job did not end";
    // A job that is missing gives an empty record, so the caller's own checks report the failure
    // and the test goes on.
    return jobs_->get(job_id).value_or(workflow::jobs::JobRecord{});
  }

  // A missing row reads as "(gone)", which equals none of the expected statuses and shows up
  // plainly in the failure text.
  std::string status(const std::string& session) {
    return text("SELECT status FROM sessions WHERE id = '" + session + "'").value_or("(gone)");
  }

  std::vector<json> requests(const std::string& type) {
    std::vector<json> out;
    std::ifstream in(stand_in_->folder() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto request = json::parse(line);
      if (request.value("type", "") == type) out.push_back(std::move(request));
    }
    return out;
  }
  // Serves in two ways: polled, it tells that a run has reached a step; read once at the end, it
  // shows that a step did not happen.
  bool worker_saw(const std::string& type) { return !requests(type).empty(); }

  // Sizes are in samples, not bytes, and in sending order, so a comparison checks both how the
  // audio was cut and its sequence.
  std::vector<std::uint64_t> chunk_sizes() {
    std::vector<std::uint64_t> sizes;
    for (const auto& chunk : requests("audioChunk")) sizes.push_back(chunk.at("samples").get<std::uint64_t>());
    return sizes;
  }

  // Flattens the stored transcript to "speaker:text" lines joined by "|", so that one comparison
  // covers the speakers, the text and the line breaks. A failed read is reported here and gives an
  // empty string.
  std::string transcript_text(const std::string& session) {
    auto transcript = vault::sessions::get_transcript(*vault_, session);
    EXPECT_TRUE(transcript.has_value()) << (transcript ? "" : transcript.error().message());
    std::string text;
    for (const auto& line : transcript.value_or(domain::session::SessionTranscript{}).lines) {
      text += (text.empty() ? "" : "|") + line.speaker + ":" + line.text;
    }
    return text;
  }

  ondevice::engine::testing::TempFolder home_;
  ondevice::engine::testing::TempFolder models_;
  // Must stay above jobs_, whose initializer uses it: members are initialized in the order of
  // their declaration.
  std::shared_ptr<workflow::events::WorkspaceEvents> events_ = std::make_shared<workflow::events::WorkspaceEvents>();
  std::shared_ptr<workflow::jobs::JobManager> jobs_ = workflow::jobs::JobManager::create(events_);
  // Time for the worker client comes from this timer. No test in this class moves it.
  std::shared_ptr<ondevice::engine::testing::ManualTimer> timer_ =
      std::make_shared<ondevice::engine::testing::ManualTimer>();
  std::optional<StandIn> stand_in_;
  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator_;
  std::shared_ptr<TranscriptEdits> edits_;
  // Declared last and so destroyed first, before the fixture lets go of the coordinator, job table
  // and worker it was built on.
  std::shared_ptr<TranscriptionService> service_;
};

TEST_F(TranscriptionServiceTest, StoredAudioIsDecodedStreamedAndCommittedWithAttribution) {
  build(runs_script({run_with(result_step())}));
  const auto session = stored_session(12);
  // The stored frame count of a finished recording: the tone's 12 s, without the encoder's
  // padding of its last packet.
  ASSERT_TRUE(exec("UPDATE media_objects SET pcm_frames = 576000"));
  auto started = service_->start(session);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(started->label, "Transcribe conversation");
  EXPECT_EQ(status(session), "Transcribing");

  const auto job = ended(started->id);
  EXPECT_EQ(job.status, workflow::jobs::JobStatus::Completed) << job.detail;
  EXPECT_EQ(job.detail, "Transcript ready.");
  EXPECT_EQ(transcript_text(session), "speaker-1:Hello there|speaker-2:Hi");

  const auto begin = requests("transcribeBegin").at(0);
  // The limit is derived from the duration in the session row, with 160,000 samples added, which
  // is 10 s at 16 kHz. For a duration of 12 that makes 192,000 + 160,000 = 352,000.
  const auto seconds = count("SELECT duration_seconds FROM sessions WHERE id = '" + session + "'").value();
  EXPECT_EQ(begin.at("maxSamples"), seconds * 16'000 + 160'000);
  // This run began from stored audio, so there is no live speaker evidence to reuse.
  EXPECT_EQ(begin.at("reuseLiveDiarization"), false);
  std::uint64_t total = 0;
  std::vector<std::uint64_t> sizes;
  for (const auto& chunk : requests("audioChunk")) {
    EXPECT_EQ(chunk.at("sampleFormat"), "float32");
    sizes.push_back(chunk.at("samples").get<std::uint64_t>());
    total += sizes.back();
  }
  // Exactly the stored 12 seconds at 16 kHz, in whole 65,536-sample frames and a shorter last one:
  // the encoder's padding after the stored frames never reaches the engine.
  EXPECT_EQ(total, 12u * 16'000);
  // 576,000 frames at 48 kHz become 192,000 samples at 16 kHz. Two full frames take 131,072 of
  // them and leave 60,928.
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{65'536, 65'536, 60'928}));
  // The closing request repeats the total, so it must agree with the sum of the chunks that were
  // sent.
  EXPECT_EQ(requests("audioEnd").at(0).at("totalSamples"), total);
}

// The run's timing line is "transcription " and one compact JSON object of numbers, its keys in
// their fixed order.
TEST_F(TranscriptionServiceTest, AFinishedRunWritesItsTimingAsOneJsonObject) {
  build(runs_script({run_with(result_step())}));
  const auto session = stored_session(2);
  std::string written;
  {
    // The capture starts before the job does and is read after the job has ended, so the timing
    // line has to be written before the record shows its final status.
    platform::log::testing::StderrPipe captured;
    auto started = service_->start(session);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    EXPECT_EQ(ended(started->id).status, workflow::jobs::JobStatus::Completed);
    written = captured.take();
  }
  constexpr std::string_view kPrefix = "talvorin: info: transcription ";
  const auto at = written.find(kPrefix);
  ASSERT_NE(at, std::string::npos) << written;
  // Cuts out the text between the prefix and the end of its line. The prefix has 30 characters, so
  // with the prefix at 0 and the line break at 230 the JSON is the 200 characters from position
  // 30.
  const auto line = written.substr(at + kPrefix.size(), written.find('\n', at) - at - kPrefix.size());
  // An ordered_json keeps the keys as they were written. Plain json would sort them, and since the
  // expected list is alphabetical, a wrong order would then go unnoticed. With exceptions off, bad
  // text gives a discarded value that fails the is_object() check.
  const auto timing = nlohmann::ordered_json::parse(line, nullptr, false);
  ASSERT_TRUE(timing.is_object()) << line;
  std::vector<std::string> keys;
  for (const auto& [key, value] : timing.items()) {
    keys.push_back(key);
    EXPECT_TRUE(key == "computeUnits" ? value.is_string() : value.is_number()) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"asrMs", "audioSeconds", "computeUnits", "diarizeMs", "lastResumeLoadMs",
                                            "liveFinalizeMs", "livePublishMs", "mergeAttributionMs", "modelLoadMs",
                                            "preemptions", "queueWaitMs", "saveMs", "totalMs", "transferMs",
                                            "waitForEditsMs", "workerInferenceMs", "workerWaitMs"}));
  EXPECT_EQ(timing.at("computeUnits"), kComputeUnits);
  // The 10 is the asrMs of result_step(), so the worker's own figure reaches the log unchanged.
  EXPECT_EQ(timing.at("asrMs"), 10);
}

// A load slower than 15 s means the prepared models were cold: the speech receipt keeps it, and
// the log says no more than it does for a warm load.
TEST_F(TranscriptionServiceTest, ASlowModelLoadIsRecordedInTheSpeechReceipt) {
  // The first words of the lines written: the level and what each line is about.
  const auto heads = [](const std::string& written) {
    // A set drops repeated lines and their order, and keeping three words drops the numbers, so
    // two runs can be compared although their timings differ.
    std::set<std::string> out;
    std::istringstream lines(written);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string a, b, c;
      // A line with fewer than three words leaves the remaining strings empty.
      words >> a >> b >> c;
      out.insert(a + " " + b + " " + c);
    }
    return out;
  };
  std::vector<std::set<std::string>> logged;
  // The two values sit on either side of the limit: 15,000 ms still counts as warm and 15,001 ms
  // is the first slow load.
  for (const std::uint64_t load_ms : {std::uint64_t{15'000}, std::uint64_t{15'001}}) {
    SCOPED_TRACE(load_ms);
    build(runs_script({run_with(result_step(), load_ms)}));
    auto preparation =
        ondevice::engine::current_preparation(*coordinator_, domain::speech::ModelCapability::Transcription).value();
    ondevice::worker_codec::LoadTimings timings;
    // The same units that the "loaded" frame of run_with() reports, so the receipt and the run
    // agree on them.
    timings.compute_units = timings.encoder_compute_units = timings.live_encoder_compute_units = "cpuOnly";
    // A receipt is put in the models folder before the run, so that there is one for the slow load
    // to be added to.
    ASSERT_TRUE(preparation.write(models_.path(), ondevice::models::receipts::PreparedEngine{timings, 1}));
    const auto session = stored_session(2);
    {
      platform::log::testing::StderrPipe captured;
      auto started = service_->start(session);
      ASSERT_TRUE(started.has_value()) << started.error().message();
      EXPECT_EQ(ended(started->id).status, workflow::jobs::JobStatus::Completed);
      logged.push_back(heads(captured.take()));
    }
    const auto receipt = ondevice::models::receipts::read_prepared_receipt(models_.path() / "prepared.json").value();
    EXPECT_EQ(receipt.last_runtime_load.has_value(), load_ms > 15'000);
    if (receipt.last_runtime_load) {
      EXPECT_EQ(receipt.last_runtime_load->asr_load_ms, load_ms);
      // The 2 comes from diarizerLoadMs in run_with(): the receipt keeps the whole load, not just
      // the part that was slow.
      EXPECT_EQ(receipt.last_runtime_load->diarizer_load_ms, 2U);
    }
    // The next pass calls build() again, which replaces the worker, so this run must be over
    // first.
    EXPECT_TRUE(eventually([&] { return service_->running() == 0; }));
  }
  EXPECT_EQ(logged.at(1), logged.at(0));
}

TEST_F(TranscriptionServiceTest, AnImportsRetainedAudioIsSentInFramesOfAtMost262144Samples) {
  struct Case {
    const char* name;
    std::vector<std::size_t> segments;
    std::vector<std::uint64_t> frames;
  };
  // The second case holds 600,000 samples. Two full frames take 524,288 and leave 75,712, so
  // frames run across the joins between segments and are not cut at them.
  const std::vector<Case> cases{
      {"one chunk exactly", {262'144}, {262'144}},
      {"segments joined into chunks with a remainder", {200'000, 200'000, 200'000}, {262'144, 262'144, 75'712}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build(runs_script({run_with(result_step())}));
    // The stored audio lasts 2 seconds, or 32,000 samples at 16 kHz. The expected frame sizes
    // differ from that, which shows that the retained samples are sent and not the stored
    // recording.
    const auto session = stored_session(2);
    RetainedPcm retained;
    for (auto n : c.segments) retained.segments.emplace_back(n, std::int16_t{100});
    // The budget belongs to the service of this pass, so it is fetched anew after each build().
    auto& budget = *service_->import_pcm_budget();
    auto reserved = budget.reserve(retained.samples());
    ASSERT_TRUE(reserved.has_value());
    // The reservation travels with the samples. Its space is given back when the last holder drops
    // it, so the test must not keep a copy of its own.
    retained.reservation = std::make_shared<const ondevice::encoders::PcmReservation>(std::move(*reserved));
    // The budget counts bytes, and a 16-bit sample takes two: 600,000 samples use 1,200,000.
    EXPECT_EQ(budget.used(), 2 * retained.samples());
    auto started = service_->start_import_final(session, std::move(retained));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    EXPECT_EQ(ended(started->id).status, workflow::jobs::JobStatus::Completed);
    EXPECT_EQ(chunk_sizes(), c.frames);
    // Retained audio goes out as 16-bit samples, whereas audio decoded from storage goes out as
    // float32.
    for (const auto& chunk : requests("audioChunk")) EXPECT_EQ(chunk.at("sampleFormat"), "pcm16");
    // The budget the import reserved is returned once the run is over.
    EXPECT_TRUE(eventually([&] { return budget.used() == 0; }));
    EXPECT_TRUE(eventually([&] { return service_->running() == 0; }));
  }
}

TEST_F(TranscriptionServiceTest, AWorkerThatDiesFailsTheJobAndARetryFinishesIt) {
  // The script holds two runs: the first worker dies at the audio's end and the second, used by
  // the retry, answers.
  build(runs_script({run_with(json{{"action", "die"}}), run_with(result_step())}));
  const auto session = stored_session(3);
  auto started = service_->start(session);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  const auto failed = ended(started->id);
  EXPECT_EQ(failed.status, workflow::jobs::JobStatus::Failed);
  EXPECT_EQ(failed.error, "The speech engine stopped unexpectedly. Try again.");
  EXPECT_TRUE(failed.retryable);
  EXPECT_EQ(status(session), "Transcription failed");

  // The second argument is the status the caller expects the job to be in. Here it does not match
  // the failed record, so the request is refused, and the job stays failed for the real retry
  // below.
  auto wrong = service_->restart_job(started->id, workflow::jobs::JobStatus::Paused);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "Only a transcription that failed can be tried again.");
  EXPECT_EQ(service_->restart_job("aaaaaaaa-0000-4000-8000-0000000000ff", workflow::jobs::JobStatus::Failed)
                .error()
                .message(),
            "This job is no longer listed.");

  // A retry continues under the same job id, so it is awaited through started->id.
  auto retried = service_->restart_job(started->id, workflow::jobs::JobStatus::Failed);
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(ended(started->id).status, workflow::jobs::JobStatus::Completed);
  EXPECT_EQ(transcript_text(session), "speaker-1:Hello there|speaker-2:Hi");
}

TEST_F(TranscriptionServiceTest, ALockPausesTheRunAndTheUnlockResumesIt) {
  // The first worker never answers the audio's end: the run is under way when the lock comes.
  build(runs_script({run_with(json::object()), run_with(result_step())}));
  const auto session = stored_session(2);
  auto started = service_->start(session);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  // Once the audio's end has been logged, all the audio has been sent and the run is waiting for
  // an answer that does not come. Pausing earlier would hit the run at an unknown step.
  ASSERT_TRUE(eventually([&] { return worker_saw("audioEnd"); }));

  // The job and session states are read straight after this call with no polling, so both must
  // have changed by the time it returns. Only the run itself may take longer to stop.
  jobs_->pause_workspace();
  auto paused = jobs_->get(started->id).value();
  EXPECT_EQ(paused.status, workflow::jobs::JobStatus::Paused);
  EXPECT_EQ(status(session), "Audio ready");
  EXPECT_TRUE(eventually([&] { return service_->running() == 0; }));

  // The job table goes first and hands back the handles of the paused jobs, and the service then
  // restarts their runs. The job keeps its id, and the new run uses the second part of the script.
  auto handles = jobs_->resume_workspace();
  ASSERT_TRUE(handles.has_value());
  service_->resume_after_unlock(*handles);
  EXPECT_EQ(ended(started->id).status, workflow::jobs::JobStatus::Completed);
  EXPECT_EQ(transcript_text(session), "speaker-1:Hello there|speaker-2:Hi");
}

TEST_F(TranscriptionServiceTest, WithdrawnConsentCancelsTheRunAndResetsTheSession) {
  build(runs_script({run_with(json::object())}));
  const auto session = stored_session(2);
  auto started = service_->start(session);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  ASSERT_TRUE(eventually([&] { return worker_saw("audioEnd"); }));

  // Only the job table is told, not the service. The run has to notice through its job that it was
  // cancelled.
  jobs_->cancel_clinical_session(session);
  const auto job = ended(started->id);
  EXPECT_EQ(job.status, workflow::jobs::JobStatus::Cancelled);
  // The session row is read only after the run is over, since the reset belongs to the run's
  // winding down.
  EXPECT_TRUE(eventually([&] { return service_->running() == 0; }));
  EXPECT_EQ(status(session), "Audio ready");
}

TEST_F(TranscriptionServiceTest, CancelStopsTheRunAndTheSessionCanBeTranscribedAgain) {
  build(runs_script({run_with(json::object()), run_with(result_step())}));
  const auto session = stored_session(2);
  auto started = service_->start(session);
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(eventually([&] { return worker_saw("audioEnd"); }));
  ASSERT_TRUE(service_->cancel(started->id).has_value());
  const auto job = ended(started->id);
  EXPECT_EQ(job.status, workflow::jobs::JobStatus::Cancelled);
  EXPECT_EQ(job.detail, "Transcription cancelled.");
  EXPECT_TRUE(eventually([&] { return service_->running() == 0; }));
  EXPECT_EQ(status(session), "Audio ready");
  // A finished job's cancel changes nothing.
  EXPECT_EQ(service_->cancel(started->id)->status, workflow::jobs::JobStatus::Cancelled);

  // A cancelled job is not reused: a new start makes a new job with its own id, and it takes the
  // second scripted run.
  auto again = service_->start(session);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(ended(again->id).status, workflow::jobs::JobStatus::Completed);
}

TEST_F(TranscriptionServiceTest, WithoutConsentNoJobStartsAndTheSessionStaysReady) {
  build(runs_script({run_with(result_step())}));
  const auto session = stored_session(2);
  // Consent is withdrawn after the recording is stored, so what is refused is the transcription
  // and not the audio.
  grant(session, "transcription_and_analysis", "withdrawn");
  auto started = service_->start(session);
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().message(), "");
  EXPECT_EQ(status(session), "Audio ready");
  EXPECT_TRUE(jobs_->list().empty());
  // The refusal comes before any engine work: the worker has not even been asked to load a model.
  EXPECT_FALSE(worker_saw("load"));
}

TEST_F(TranscriptionServiceTest, AnOpenEditLeaseHoldsTheCommitUntilItEnds) {
  build(runs_script({run_with(result_step())}));
  const auto session = stored_session(2);
  // Other engine work holds the engine, so the live draft is published while the final run waits.
  ondevice::engine::EngineWork other{std::nullopt, ondevice::engine::EngineClock::now(), 0,
                                     domain::speech::EngineWorkKind::LiveTranscription};
  auto busy = coordinator_->acquire_work(other, {}, [](std::size_t) {});
  ASSERT_TRUE(busy.has_value());

  recording::LiveFinalized live;
  // The draft holds only "Hello", so it cannot be mistaken for the final transcript checked at the
  // end.
  live.words = {{"Hello", 0.2, 0.6, 0.9, std::nullopt, {0.9, 0.1}}};
  live.turns = {{0, 0.2, 0.6}};
  live.attribution = attribution::attribute_word_speakers_with_limit(live.words, live.turns, std::nullopt);
  std::promise<recording::LiveOutcome> promise;
  recording::LiveFinalization handle;
  handle.task = promise.get_future();
  handle.stages = std::make_shared<recording::LiveStageChannel>();
  // The promise is fulfilled before the job starts, so the live result is ready as soon as the
  // service looks at it.
  promise.set_value(recording::LiveOutcome(std::optional<recording::LiveFinalized>(std::move(live))));
  // 32,000 samples are 2 seconds at 16 kHz, the same length as the stored session.
  auto started = service_->start_recording_final(session, {std::vector<std::int16_t>(32'000, 50)}, std::nullopt,
                                                 std::move(handle));
  ASSERT_TRUE(started.has_value()) << started.error().message();

  // The clinician opens the live draft for editing before the final transcript is ready.
  std::optional<domain::session::TranscriptEditLease> lease;
  // Opening an edit fails until the draft has been published, so it is tried again until it
  // succeeds. The lease is moved out of the lambda to keep it open.
  ASSERT_TRUE(eventually([&] {
    auto opened = edits_->begin_edit(session);
    if (opened) lease = std::move(*opened);
    return lease.has_value();
  }));
  // The engine is released only once the edit lease is held. The other way round, the final run
  // could commit before the edit was opened, and there would be nothing to wait for.
  busy->release();
  ASSERT_TRUE(eventually([&] {
    auto record = jobs_->get(started->id);
    return record && record->transcription_stage == domain::speech::TranscriptionStage::WaitingForEdits;
  })) << workflow::jobs::to_json(*jobs_->get(started->id)).dump();
  // Waiting for an edit is a stage of a running job, not a pause.
  EXPECT_EQ(jobs_->get(started->id)->status, workflow::jobs::JobStatus::Running);
  // Ending the lease is all it takes: the waiting job commits without a further call to the
  // service.
  ASSERT_TRUE(edits_->end_edit(lease->id).has_value());
  EXPECT_EQ(ended(started->id).status, workflow::jobs::JobStatus::Completed);
  EXPECT_EQ(transcript_text(session), "speaker-1:Hello there|speaker-2:Hi");
}

TEST_F(TranscriptionServiceTest, ARecordingsLiveResultIsPublishedAndItsSpeakerEvidenceReused) {
  build(runs_script({run_with(result_step())}));
  const auto session = stored_session(2);

  // The live session's result as the recording hands it over, with its engine lease.
  ondevice::engine::EngineWork work{session, ondevice::engine::EngineClock::now(), 0,
                                    domain::speech::EngineWorkKind::LiveTranscription};
  auto lease = coordinator_->acquire_work(work, {}, [](std::size_t) {});
  ASSERT_TRUE(lease.has_value());
  recording::LiveFinalized live;
  // The draft says "their" where the worker's answer says "there", so the text checked at the end
  // shows which of the two was kept.
  live.words = {{"Hello", 0.2, 0.6, 0.9, std::nullopt, {0.9, 0.1}}, {"their", 0.7, 1.0, 0.9, std::nullopt, {0.9, 0.1}}};
  live.turns = {{0, 0.2, 1.0}};
  live.attribution = attribution::attribute_word_speakers_with_limit(live.words, live.turns, std::nullopt);
  // The lease moves into the live result, so the final run takes over the engine from the live
  // session instead of queueing for it.
  live.lease = std::move(*lease);
  live.complete_word_coverage = true;
  std::promise<recording::LiveOutcome> promise;
  recording::LiveFinalization handle;
  handle.task = promise.get_future();
  handle.stages = std::make_shared<recording::LiveStageChannel>();
  promise.set_value(recording::LiveOutcome(std::optional<recording::LiveFinalized>(std::move(live))));

  // One segment of 32,000 samples fits in a single frame, hence the single chunk expected below.
  std::vector<std::vector<std::int16_t>> retained{std::vector<std::int16_t>(32'000, 50)};
  auto started = service_->start_recording_final(session, std::move(retained), std::nullopt, std::move(handle));
  ASSERT_TRUE(started.has_value()) << started.error().message();
  const auto job = ended(started->id);
  EXPECT_EQ(job.status, workflow::jobs::JobStatus::Completed) << job.detail;
  // The live draft was published before the final transcript replaced it.
  EXPECT_GE(job.result_revision, 1u);
  EXPECT_EQ(transcript_text(session), "speaker-1:Hello there|speaker-2:Hi");
  // The final run kept the live session's engine and told the worker to reuse its speaker
  // evidence; it never started a live session of its own.
  EXPECT_EQ(requests("transcribeBegin").at(0).at("reuseLiveDiarization"), true);
  EXPECT_FALSE(worker_saw("beginLive"));
  EXPECT_EQ(chunk_sizes(), std::vector<std::uint64_t>{32'000});
}

TEST_F(TranscriptionServiceTest, APriorErrorOfTheRecordingCancelsTheLiveWorkAndIsReturned) {
  build(runs_script({run_with(result_step())}));
  std::promise<recording::LiveOutcome> promise;
  recording::LiveFinalization handle;
  handle.task = promise.get_future();
  // The token is taken before the handle is moved into the service. It shares its stop state with
  // the source inside the handle, so a stop requested there later still reaches this thread.
  std::stop_token cancel = handle.cancel.get_token();
  std::thread live([&] {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The condition is always false, so only a stop request ends this wait. If the service did not
    // cancel the live work, the join below would not return.
    cv.wait(lock, cancel, [] { return false; });
    promise.set_value(recording::LiveOutcome(std::nullopt));
  });
  auto refused =
      service_->start_recording_final("aaaaaaaa-0000-4000-8000-000000000001", {},
                                      WorkspaceError::vault_locked("The workspace is locked."), std::move(handle));
  // Joined before the first ASSERT: a failed ASSERT leaves the function, and destroying a thread
  // that is still joinable ends the whole process.
  live.join();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::VaultLocked);
  // The earlier error is returned before a job is made, so nothing is left in the list to retry.
  EXPECT_TRUE(jobs_->list().empty());
}

}  // namespace
}  // namespace talvorin::services::transcription
