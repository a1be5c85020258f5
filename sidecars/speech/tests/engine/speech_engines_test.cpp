/*
 * Runs the speech engines over scripted recognition, speaker and vocabulary models, and checks
 * what they load, reuse, report and return. EnginesRig supplies the scripts, a stepping clock and
 * a recorder of stage reports; the engines call back into it, so it must outlive them. A test
 * makes the engines, loads the final recognizer, which must precede transcription, and then reads
 * results together with the counters in the scripts. Gates and waits on stage reports fix the
 * order where loads run on another thread. The last tests cover the warmup tone, the bounds of
 * pending audio and the exact bytes of the reply.
 */
#include "engine/speech_engines.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <cmath>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include "engine/pending_audio.hpp"
#include "fake_engines.hpp"
#include "frames/audio_samples.hpp"
#include "platform/log/stderr_pipe.hpp"
#include "scripted_recognition.hpp"

namespace speech::engine {
namespace {

using testing::DiarizerScript;
using testing::FixedMemoryProbe;
using testing::Gate;
using testing::RecognizerScript;
using testing::scripted_backends;

// Each reading is 0.3 s after the last, so every progress report is due.
struct SteppingClock final : frames::Clock {
  // The step exceeds the 0.25 s for which progress reports are held back. The counter is atomic,
  // so recognition and speaker work on two threads can both read the clock without getting the
  // same time; the first reading is 300 ms.
  std::chrono::nanoseconds now() override { return std::chrono::milliseconds(300) * ++readings; }
  std::atomic<int> readings{0};
};

// One recorded report. An empty fraction marks the start of a stage, a set one marks progress, and
// the defaulted comparison lets tests match whole lists.
struct Stage {
  std::string id;
  frames::EngineStage stage;
  std::optional<double> fraction;
  bool operator==(const Stage&) const = default;
};

// Owns everything the engines are made from. The stage callback captures this rig, so declare it
// before the engines in a test; it is then destroyed after them.
struct EnginesRig {
  explicit EnginesRig(std::uint64_t memory = 32 * kGiB, std::int64_t requested_chunks = 8)
      : probe(memory), hardware(probe) {
    // The paths go to the engines in make, so a test that wants other settings changes them before
    // that call. The two compute units differ on purpose of the checks: the result names the
    // first, the diagnostic line the encoder's.
    paths.asr_parallel_chunks = requested_chunks;
    paths.compute_units = frames::ComputeUnits::CpuOnly;
    paths.encoder_compute_units = frames::ComputeUnits::CpuAndGpu;
    // Token times are in samples at 16 kHz: the words run from 0.1 to 0.5 s and from 1.0 to 1.5 s.
    // Each lies inside one speaker turn below, the first on channel 0 and the second on channel 3.
    recognizer->tokens = {{"\u2581hello", 1'600, 8'000, 0.8F}, {"\u2581there", 16'000, 24'000, 0.7F}};
    diarizer->turns = {{0, 0.0, 0.6}, {3, 0.9, 1.6}};
  }

  std::unique_ptr<Engines> make(recognition::RecognitionBackends backends,
                                vocabulary::FinalVocabularyFactory vocabulary = {}) {
    return std::make_unique<Engines>(
        paths, std::move(backends), std::move(vocabulary),
        EngineSurroundings{
            .hardware = hardware,
            .clock = clock,
            .report_stage =
                [this](std::string_view id, frames::EngineStage stage, std::optional<double> fraction) {
                  // Reports can come from a thread other than the test's, as with a preparation
                  // started through std::async, so the list is changed under the lock.
                  std::lock_guard guard(lock);
                  stages.push_back({std::string(id), stage, fraction});
                  reported.notify_all();
                },
        });
  }
  std::unique_ptr<Engines> make() { return make(scripted_backends(recognizer, diarizer)); }

  // Blocks until a stage report for `stage` has arrived.
  void await_stage(frames::EngineStage stage) {
    std::unique_lock guard(lock);
    // Looks through all stored reports, so one that came before the call counts too, unless
    // taken_stages has removed it. There is no time limit: a report that never comes hangs the
    // test.
    reported.wait(guard, [&] { return std::ranges::any_of(stages, [&](const Stage& s) { return s.stage == stage; }); });
  }
  // Empties the list as it returns it, so a later check sees only what was reported since.
  std::vector<Stage> taken_stages() {
    std::lock_guard guard(lock);
    return std::exchange(stages, {});
  }
  // Drops the plain stage reports and, through taken_stages, empties the list as well.
  std::vector<double> fractions() {
    std::vector<double> out;
    for (const auto& s : taken_stages())
      if (s.fraction) out.push_back(*s.fraction);
    return out;
  }

  // Must stay above hardware, which is constructed from it; members are initialised in the order
  // they are declared.
  FixedMemoryProbe probe;  // 4 performance cores
  HardwareProfileSource hardware;
  SteppingClock clock;
  frames::ModelPaths paths;
  std::shared_ptr<RecognizerScript> recognizer = std::make_shared<RecognizerScript>();
  std::shared_ptr<DiarizerScript> diarizer = std::make_shared<DiarizerScript>();
  std::mutex lock;
  std::condition_variable reported;
  std::vector<Stage> stages;
};

std::vector<float> silence(std::size_t samples) { return std::vector<float>(samples, 0.0F); }

TEST(SpeechEngines, TheFinalRecognizerLoadsOnceAndIsReusedWithoutAStageReport) {
  EnginesRig rig;
  auto engines = rig.make();
  EXPECT_FALSE(engines->final_recognizer_loaded());
  auto first = engines->ensure_final_recognizer("a", frames::EngineStage::LoadingAsr);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->reused);
  EXPECT_EQ(rig.taken_stages(), (std::vector<Stage>{{"a", frames::EngineStage::LoadingAsr, std::nullopt}}));
  // Uses another request and another stage, so a report for the reuse would be visible. The reused
  // recognizer costs exactly 0 ms and is not built again.
  auto second = engines->ensure_final_recognizer("b", frames::EngineStage::PreparingAsr);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->reused);
  EXPECT_EQ(second->ms, 0);
  EXPECT_TRUE(rig.taken_stages().empty());
  EXPECT_EQ(rig.recognizer->models_loaded, 1);
  EXPECT_EQ(rig.recognizer->recognizers_made, std::vector<int>{1});
}

TEST(SpeechEngines, ALoadThatFailsStoresNothingAndAnUnsetLoaderIsNotAvailable) {
  EnginesRig rig;
  // With no loaders set, both the recognizer and the speaker model answer with the same sentence.
  // Asking for words gives a different one, because there the fault is the order of calls: the
  // recognizer was not loaded first.
  auto engines = rig.make(recognition::RecognitionBackends{});
  auto load = engines->ensure_final_recognizer("a", frames::EngineStage::LoadingAsr);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().description(), "Speech recognition is not available in this version of Talvorin Speech.");
  EXPECT_FALSE(engines->final_recognizer_loaded());
  auto words = engines->words(silence(16'000), nullptr, nullptr, std::nullopt);
  ASSERT_FALSE(words);
  EXPECT_EQ(words.error().description(), "Load the final recognizer before transcribing.");
  auto speakers = engines->prepare_speaker_model("a", frames::EngineStage::LoadingDiarizer, nullptr);
  ASSERT_FALSE(speakers);
  EXPECT_EQ(speakers.error().description(), "Speech recognition is not available in this version of Talvorin Speech.");
}

TEST(SpeechEngines, TheRecognizerIsRebuiltFromItsModelsWhenTheChunkCountChanges) {
  // 4 performance cores and 32 GiB: the pieces of 240,000 samples decide up to 4.
  struct Step {
    std::size_t samples;
    std::int64_t chunks;
  };
  // Pieces are rounded up, then capped: 240'000 samples make 1, 240'001 make 2, 480'000 still 2,
  // and 2'000'000 make 9, held to 4. The last step shows that the count also goes down again.
  const Step steps[] = {{240'000, 1}, {240'001, 2}, {480'000, 2}, {2'000'000, 4}, {16'000, 1}};
  EnginesRig rig;
  auto engines = rig.make();
  ASSERT_TRUE(engines->ensure_final_recognizer("a", frames::EngineStage::LoadingAsr));
  // Starts with the single-chunk recognizer that ensure_final_recognizer builds.
  std::vector<int> made{1};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.samples);
    talvorin::platform::log::testing::StderrPipe err;
    ASSERT_TRUE(engines->words(silence(step.samples), nullptr, nullptr, std::nullopt));
    // A build is expected only when the count differs from the last one, so the list ends as 1, 2,
    // 4, 1: the step of 480'000 samples reuses the recognizer for two chunks.
    if (made.back() != step.chunks) made.push_back(static_cast<int>(step.chunks));
    EXPECT_EQ(rig.recognizer->recognizers_made, made);
    EXPECT_EQ(err.take(), "talvorin: info: asr: samples=" + std::to_string(step.samples) +
                              " parallel_chunks=" + std::to_string(step.chunks) +
                              " encoder_compute_units=cpuAndGPU encoder_low_precision_accumulation=true"
                              " ram_bytes=34359738368 performance_cores=4 gpu_family=0\n");
  }
  // The five steps build recognizers again from models that were loaded once.
  EXPECT_EQ(rig.recognizer->models_loaded, 1);
}

// No recognizer is loaded, so the words call fails and its result is ignored; the line is written
// all the same. 1'000'000 samples would make 5 pieces, but the requested maximum of 1 wins.
TEST(SpeechEngines, TheDiagnosticLineSaysWhenNoModelIsHeldAndFollowsTheRequestedMaximum) {
  EnginesRig rig(8 * kGiB, 1);
  rig.paths.encoder_compute_units = frames::ComputeUnits::CpuOnly;
  auto engines = rig.make();
  talvorin::platform::log::testing::StderrPipe err;
  (void)engines->words(silence(1'000'000), nullptr, nullptr, std::nullopt);
  EXPECT_EQ(err.take(),
            "talvorin: info: asr: samples=1000000 parallel_chunks=1 encoder_compute_units=cpuOnly "
            "encoder_low_precision_accumulation=unavailable ram_bytes=8589934592 performance_cores=4 gpu_family=0\n");
}

TEST(SpeechEngines, TheSpeakerModelLoadsInTheBackgroundAndIsReusedOnceReady) {
  EnginesRig rig;
  // Holds the load inside the loader, so the state in between can be checked without relying on
  // time.
  rig.diarizer->load_gate = std::make_shared<Gate>();
  auto engines = rig.make();
  EXPECT_FALSE(engines->speaker_preparation_in_flight());
  auto load = engines->speaker_model();
  // From here the loader is known to be running and stuck at the gate, so the load is in flight
  // and not ready.
  rig.diarizer->load_gate->await_arrival();
  EXPECT_TRUE(engines->speaker_preparation_in_flight());
  EXPECT_FALSE(engines->speaker_model_is_ready());
  EXPECT_EQ(engines->speaker_model(), load);  // one load in flight per holder
  // A preparation that finds the load running reports its stage, then waits for it.
  auto waiting = std::async(std::launch::async, [&] {
    // Runs on its own thread because the call blocks until the gate opens, and it is this test
    // that opens it.
    return engines->prepare_speaker_model("p", frames::EngineStage::PreparingDiarizer, nullptr);
  });
  // The report proves that the preparation found the load unfinished. If the gate opened earlier,
  // the load could be ready first, and the call would count as reuse with no report.
  rig.await_stage(frames::EngineStage::PreparingDiarizer);
  rig.diarizer->load_gate->open();
  auto waited = waiting.get();
  ASSERT_TRUE(waited);
  EXPECT_FALSE(waited->reused);
  // The time given is that of the load itself, not of the wait, which began later.
  EXPECT_EQ(waited->ms, load->elapsed_ms());
  EXPECT_EQ(rig.taken_stages(), (std::vector<Stage>{{"p", frames::EngineStage::PreparingDiarizer, std::nullopt}}));
  EXPECT_TRUE(engines->speaker_model_is_ready());
  EXPECT_FALSE(engines->speaker_preparation_in_flight());

  auto again = engines->prepare_speaker_model("q", frames::EngineStage::LoadingDiarizer, nullptr);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(again->ms, 0);
  EXPECT_TRUE(rig.taken_stages().empty());
  // A load handed in counts as not reused even when it has ended.
  auto pending = engines->prepare_speaker_model("r", frames::EngineStage::LoadingDiarizer, engines->speaker_model());
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->reused);
  EXPECT_EQ(rig.taken_stages().size(), 1u);
  EXPECT_EQ(rig.diarizer->loads, 1);
}

TEST(SpeechEngines, AFailedSpeakerLoadIsRetriedByTheNextRequest) {
  EnginesRig rig;
  // The failure is not kept: afterwards the model is neither ready nor in flight, and the next
  // request starts a second load. Clearing the script's message lets that one succeed.
  rig.diarizer->load_failure = "The speaker diarization configuration is not supported.";
  auto engines = rig.make();
  auto failed = engines->prepare_speaker_model("a", frames::EngineStage::LoadingDiarizer, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().description(), "The speaker diarization configuration is not supported.");
  EXPECT_FALSE(engines->speaker_model_is_ready());
  EXPECT_FALSE(engines->speaker_preparation_in_flight());
  rig.diarizer->load_failure.clear();
  auto retried = engines->prepare_speaker_model("b", frames::EngineStage::LoadingDiarizer, nullptr);
  ASSERT_TRUE(retried);
  EXPECT_FALSE(retried->reused);
  EXPECT_EQ(rig.diarizer->loads, 2);
}

// A ready holder: recogniser and speaker model loaded, stage reports cleared.
std::unique_ptr<Engines> ready(EnginesRig& rig) {
  auto engines = rig.make();
  // EXPECT and not ASSERT, since a fatal GoogleTest assertion returns without a value and so does
  // not compile in a function that returns one.
  EXPECT_TRUE(engines->ensure_final_recognizer("l", frames::EngineStage::LoadingAsr));
  EXPECT_TRUE(engines->prepare_speaker_model("l", frames::EngineStage::LoadingDiarizer, nullptr));
  rig.taken_stages();
  return engines;
}

// Evidence of a single 10 ms frame in which slot 5 of 8 is fully active. The scripted diarizer
// uses channels 0 and 3, so channel 5 in a result shows that the evidence was used. Only the
// sample count varies, as it decides whether the evidence fits.
speaker::SpeakerEvidence live_evidence(std::int64_t samples) {
  speaker::SpeakerEvidence e{.frame_count = 1,
                             .frame_seconds = static_cast<double>(0.01F),
                             .speaker_count = 8,
                             .sample_count = samples,
                             .turns = {{5, 0.0, 2.0}}};
  e.probabilities = {0, 0, 0, 0, 0, 1, 0, 0};
  return e;
}

TEST(SpeechEngines, LiveEvidenceIsReusedOnlyWhenItCoversExactlyTheRecording) {
  struct Case {
    const char* name;
    std::int64_t evidence_samples;
    bool reused;
  };
  // The recording has 32'000 samples, and a difference of one in either direction makes the
  // engines run their own speaker pass.
  const Case cases[] = {{"matching", 32'000, true}, {"one sample short", 31'999, false}, {"one more", 32'001, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnginesRig rig;
    auto engines = ready(rig);
    auto result = engines->transcribe(silence(32'000), false, "t", nullptr, live_evidence(c.evidence_samples));
    ASSERT_TRUE(result) << result.error().description();
    EXPECT_EQ(rig.diarizer->passes, c.reused ? 0 : 1);
    ASSERT_EQ(result->words.size(), 2u);
    EXPECT_EQ(result->words[0].text, "hello");
    // With the evidence, the frame ends at 0.01 s: the first word starts at 0.1 s, 0.09 s later,
    // and takes its probabilities, while the second starts at 1.0 s and gets zeros. Without it,
    // the values come from the scripted diarizer.
    if (c.reused) {
      EXPECT_EQ(result->diarize_ms, 0);
      EXPECT_EQ(result->speaker_turns, (std::vector<speaker::WireTurn>{{5, 0.0, 2.0}}));
      // The first word starts within 0.2 s of the evidence's end; the second long after it.
      EXPECT_EQ((*result->words[0].speaker_probabilities)[5], 1.0F);
      EXPECT_EQ((*result->words[1].speaker_probabilities)[5], 0.0F);
    } else {
      EXPECT_EQ(result->speaker_turns.size(), 2u);
      EXPECT_EQ(result->speaker_turns[1].channel, 3);
      EXPECT_FLOAT_EQ((*result->words[0].speaker_probabilities)[0], 0.9F);
      EXPECT_FLOAT_EQ((*result->words[1].speaker_probabilities)[3], 0.9F);
    }
    EXPECT_EQ(result->compute_units, "cpuOnly");
    EXPECT_EQ(result->vocabulary, vocabulary::VocabularyMeasurement{});
    const auto stages = rig.taken_stages();
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.front(), (Stage{"t", frames::EngineStage::Transcribing, std::nullopt}));
    // The Diarizing stage is announced once when a speaker pass runs and not at all when the
    // evidence replaces it.
    const bool diarizing = std::ranges::count(stages, Stage{"t", frames::EngineStage::Diarizing, std::nullopt}) == 1;
    EXPECT_EQ(diarizing, !c.reused);
  }
}

// Activity frames round the audio up to 10 ms, so a turn active to the last frame ends past the
// recording unless it is held to it; the desktop refuses a transcript with such a turn.
TEST(SpeechEngines, SpeakerTurnsEndWithinTheAudio) {
  struct Case {
    const char* name;
    std::size_t samples;
    testing::ScriptedTurn turn;
    std::vector<speaker::WireTurn> turns;
  };
  // 32'000 samples are exactly 200 frames, or 2.0 s. One sample more needs a 201st frame, which
  // would end at 2.01 s, so the turn is cut to 2.0000625 s. A turn that ends inside the audio
  // keeps its own end.
  const Case cases[] = {
      {"whole frames", 32'000, {1, 1.5, 3.0}, {{1, 1.5, 2.0}}},
      {"a sample into the last frame", 32'001, {1, 1.5, 3.0}, {{1, 1.5, 32'001 / 16'000.0}}},
      {"inside the audio", 32'001, {1, 0.5, 1.0}, {{1, 0.5, 1.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnginesRig rig;
    rig.diarizer->turns = {c.turn};
    auto engines = ready(rig);
    auto result = engines->transcribe(silence(c.samples), true, "t", nullptr, std::nullopt);
    ASSERT_TRUE(result) << result.error().description();
    ASSERT_EQ(result->speaker_turns.size(), c.turns.size());
    for (std::size_t i = 0; i < c.turns.size(); ++i) {
      EXPECT_EQ(result->speaker_turns[i].channel, c.turns[i].channel);
      // The tolerance allows for rounding but is far below one sample, 0.0000625 s, so an end that
      // is off by a sample still fails.
      EXPECT_NEAR(result->speaker_turns[i].start, c.turns[i].start, 1e-6);
      EXPECT_NEAR(result->speaker_turns[i].end, c.turns[i].end, 1e-6);
      // No tolerance here: the end may equal the length of the audio but not exceed it by even a
      // rounding error.
      EXPECT_LE(result->speaker_turns[i].end, double(c.samples) / 16'000.0);
    }
  }
}

TEST(SpeechEngines, ProgressCombinesRecognitionAndSpeakerFractions) {
  struct Case {
    const char* name;
    std::size_t samples;
    bool live;
    std::vector<double> fractions;
  };
  // The recogniser reports 1/4 steps (only above 240,000 samples), the diarizer 0.5 and 1.
  const Case cases[] = {
      {"short recording: half the diarizer's", 240'000, false, {0.25, 0.5}},
      {"long recording", 240'001, false, {0.125, 0.25, 0.375, 0.5, 0.75, 1.0}},
      {"long recording with live evidence", 240'001, true, {0.25, 0.5, 0.75, 1.0}},
      {"short recording with live evidence", 240'000, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnginesRig rig;
    auto engines = ready(rig);
    std::optional<speaker::SpeakerEvidence> live;
    if (c.live) live = live_evidence(static_cast<std::int64_t>(c.samples));
    ASSERT_TRUE(engines->transcribe(silence(c.samples), false, "t", nullptr, live));
    EXPECT_EQ(rig.fractions(), c.fractions);
  }
}

TEST(SpeechEngines, ProgressIsThrottledAndNeverGoesBack) {
  using std::chrono::milliseconds;
  std::vector<double> emitted;
  // True means that diarization takes part, so fractions are averaged over the two. The callback
  // gets Transcribing for both, even when a Diarizing report set it off.
  InferenceProgress progress(true, [&](frames::EngineStage stage, double f) {
    EXPECT_EQ(stage, frames::EngineStage::Transcribing);
    emitted.push_back(f);
  });
  struct Step {
    frames::EngineStage stage;
    double fraction;
    int at_ms;
    bool emits;
  };
  // The first report gives (0.2 + 0) / 2 = 0.1. The 0.4 at 100 ms is stored but held back, and the
  // refused values at 300 ms neither replace it nor send it. Only the Diarizing report does, and a
  // repeated 0.2 at 600 ms is dropped although the time is up.
  const Step steps[] = {
      {frames::EngineStage::Transcribing, 0.2, 0, true},
      {frames::EngineStage::Transcribing, 0.4, 100, false},  // within 0.25 s
      {frames::EngineStage::Transcribing, 0.3, 300, false},  // below the stored fraction
      {frames::EngineStage::Transcribing, 1.5, 300, false},
      {frames::EngineStage::Transcribing, -0.1, 300, false},
      {frames::EngineStage::Transcribing, std::nan(""), 300, false},
      {frames::EngineStage::Warmup, 0.9, 300, false},
      {frames::EngineStage::Diarizing, 0.2, 300, true},   // the newest combined value: (0.4 + 0.2) / 2
      {frames::EngineStage::Diarizing, 0.2, 600, false},  // no growth
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at_ms);
    EXPECT_EQ(progress.report(s.stage, s.fraction, milliseconds(s.at_ms)), s.emits);
  }
  // The odd last digit is what binary doubles give for (0.4 + 0.2) / 2, as the comparison is
  // exact.
  EXPECT_EQ(emitted, (std::vector<double>{0.1, 0.30000000000000004}));
  // Enough time has passed since the last report, but starting diarization does not raise the
  // combined value, so nothing is sent.
  EXPECT_FALSE(progress.begin_diarization(milliseconds(700)));

  // Without diarization the fraction goes out unhalved: 0.5 stays 0.5.
  InferenceProgress alone(false, [&](frames::EngineStage, double f) { emitted.push_back(f); });
  EXPECT_FALSE(alone.begin_diarization(milliseconds(0)));  // no diarizing fraction yet
  EXPECT_TRUE(alone.report(frames::EngineStage::Transcribing, 0.5, milliseconds(0)));
  EXPECT_EQ(emitted.back(), 0.5);
}

TEST(SpeechEngines, ConcurrentDiarisationGivesTheSameResultAndReportsInOrder) {
  EnginesRig sequential_rig;
  // The engines are a temporary that is gone at the end of this statement; the result is kept and
  // compared later. 480'000 samples are above 240'000, so the recognizer reports fractions too and
  // both sides add to the progress.
  auto sequential = ready(sequential_rig)->transcribe(silence(480'000), false, "t", nullptr, std::nullopt);
  EnginesRig rig;
  auto engines = ready(rig);
  auto concurrent = engines->transcribe(silence(480'000), true, "t", nullptr, std::nullopt);
  ASSERT_TRUE(sequential);
  ASSERT_TRUE(concurrent);
  EXPECT_EQ(concurrent->words, sequential->words);
  EXPECT_EQ(concurrent->speaker_turns, sequential->speaker_turns);
  const auto stages = rig.taken_stages();
  EXPECT_EQ(stages.front().stage, frames::EngineStage::Transcribing);
  // Both tasks may report in any interleaving, so the test fixes no exact values, only that each
  // fraction is greater than the one before and is reported under Transcribing.
  double last = 0;
  for (const auto& s : stages) {
    if (!s.fraction) continue;
    EXPECT_EQ(s.stage, frames::EngineStage::Transcribing);
    EXPECT_GT(*s.fraction, last);
    last = *s.fraction;
  }
  EXPECT_GT(last, 0.0);
  EXPECT_EQ(rig.diarizer->resets, 1);
}

TEST(SpeechEngines, FailuresArePassedOnInTheirOrderAndLeaveTheModelsLoaded) {
  struct Case {
    const char* name;
    bool concurrent;
    std::string recognition_failure, speaker_failure;
    int slots;
    std::string message;
    int passes;
  };
  // In sequence, a recognition failure ends the work before the speaker pass, hence 0 passes. Run
  // together, the speaker pass has taken place as well, and its own failure gives way to the
  // recognizer's. Seven slots pass the diarizer but are refused when its activity is checked.
  const Case cases[] = {
      {"recognition fails before diarisation", false, "asr broke", "", 8, "asr broke", 0},
      {"recognition failure wins over the speaker task's", true, "asr broke", "diarizer broke", 8, "asr broke", 1},
      {"the diarizer fails", true, "", "diarizer broke", 8, "diarizer broke", 1},
      {"seven speaker slots", false, "", "", 7, "Speaker activity is out of range.", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnginesRig rig;
    auto engines = ready(rig);
    // Set after ready, so the loads succeed and just the transcription meets the failures.
    rig.recognizer->failure = c.recognition_failure;
    rig.diarizer->failure = c.speaker_failure;
    rig.diarizer->slots = c.slots;
    auto result = engines->transcribe(silence(32'000), c.concurrent, "t", nullptr, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description(), c.message);
    EXPECT_EQ(rig.diarizer->passes, c.passes);
    EXPECT_EQ(rig.diarizer->resets, c.passes);  // reset after every pass, failed or not
    EXPECT_TRUE(engines->final_recognizer_loaded());
    EXPECT_TRUE(engines->speaker_model_is_ready());
  }
}

TEST(SpeakerModelLoad, DroppedWhileLoadingWaitsForTheLoadToEnd) {
  // The load's result lands in the load itself, so dropping the last holder while it loads
  // must wait for the loading thread. This loader returns only once the load is being
  // destroyed: a thread left running would store its result in freed memory.
  std::promise<std::weak_ptr<SpeakerModelLoad>> handed;
  // The loader needs a weak pointer to the load it belongs to, which exists only once start has
  // returned, so it waits for it through this future. A shared future can be copied along with the
  // loader.
  auto watched = handed.get_future().share();
  std::atomic<bool> loaded{false};
  auto load = SpeakerModelLoad::start([watched, &loaded]() -> frames::Result<std::unique_ptr<recognition::Diarizer>> {
    for (const auto weak = watched.get(); !weak.expired();) std::this_thread::yield();
    loaded = true;
    return frames::Failure::worker("no speaker model here");
  });
  // Converts to a weak pointer and adds no owner, so the reset below drops the last one and ends
  // the loader's loop.
  handed.set_value(load);
  load.reset();
  EXPECT_TRUE(loaded);
}

// Calls transcribe without preparing the speaker model first, so the load happens within the
// transcription. Its failure must come back before any recognition is spent, hence the count of 0.
TEST(SpeechEngines, ASpeakerLoadFailureFailsTheTranscriptionBeforeRecognition) {
  EnginesRig rig;
  rig.diarizer->load_failure = "The speaker diarization configuration is not supported.";
  auto engines = rig.make();
  ASSERT_TRUE(engines->ensure_final_recognizer("l", frames::EngineStage::LoadingAsr));
  auto result = engines->transcribe(silence(32'000), true, "t", nullptr, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().description(), "The speaker diarization configuration is not supported.");
  EXPECT_EQ(rig.recognizer->recognitions, 0);
}

// A pipeline that records what it was asked and replaces "sir tra line" with its term.
struct RecordingVocabulary final : vocabulary::FinalVocabulary {
  frames::Status prepare(const vocabulary::VocabularyContext& context) override {
    // Starts each preparation from an empty measurement, so the counts in a result belong to one
    // transcription and do not add up over several.
    measurement_ = {};
    measurement_.lookup_ms = 2;
    prepared.push_back(context.revision);
    return frames::ok();
  }
  frames::Result<std::vector<recognition::WireWord>> rescore(const vocabulary::VocabularyContext&,
                                                             std::vector<recognition::WireWord> words,
                                                             std::span<const recognition::TokenTiming> tokens,
                                                             std::span<const float> samples,
                                                             const vocabulary::KeywordModelProvider& models) override {
    // Asks for the keyword models just to set off their load, and returns the error if that fails.
    // The first word is then marked as replaced, whatever its text, while the text itself stays.
    TRY(models());
    rescored_tokens = tokens.size();
    rescored_samples = samples.size();
    if (!words.empty()) words[0].vocabulary = recognition::VocabularyReplacement{words[0].text, "Hallo"};
    return words;
  }
  // Handed out by reference, so the engines can add their own figures: the results below show load
  // counts that this pipeline never sets.
  vocabulary::VocabularyMeasurement& measurement() override { return measurement_; }
  void clear_clinician_cache() override { ++cache_clears; }
  vocabulary::VocabularyMeasurement measurement_;
  std::vector<std::int64_t> prepared;
  std::size_t rescored_tokens = 0, rescored_samples = 0;
  int cache_clears = 0;
};

// The least that satisfies the interface: a one-entry vocabulary, a fixed token and empty
// posteriors. The pipeline above never looks at what it returns.
struct NoKeywords final : recognition::KeywordModel {
  int vocabulary_size() const override { return 1; }
  frames::Result<std::vector<std::int32_t>> tokenize(std::string_view) override { return std::vector<std::int32_t>{0}; }
  frames::Result<recognition::CtcPosteriors> posteriors(std::span<const float>, std::stop_token) override {
    return recognition::CtcPosteriors{};
  }
};

TEST(SpeechEngines, TheVocabularyIsPreparedBeforeRecognitionAndRescoresItsWords) {
  EnginesRig rig;
  auto backends = scripted_backends(rig.recognizer, rig.diarizer);
  int keyword_loads = 0;
  backends.keyword_model =
      [&](const frames::ModelPaths&) -> frames::Result<std::shared_ptr<recognition::KeywordModel>> {
    ++keyword_loads;
    return std::shared_ptr<recognition::KeywordModel>(std::make_shared<NoKeywords>());
  };
  auto pipeline = std::make_shared<RecordingVocabulary>();
  // Each call of the factory returns the same pipeline, so the test can read its records after the
  // transcriptions.
  auto engines = rig.make(backends, [&](std::shared_ptr<recognition::KeywordModel>) { return pipeline; });
  ASSERT_TRUE(engines->ensure_final_recognizer("l", frames::EngineStage::LoadingAsr));
  ASSERT_TRUE(engines->prepare_speaker_model("l", frames::EngineStage::LoadingDiarizer, nullptr));
  rig.taken_stages();
  const vocabulary::VocabularyContext context{.revision = 7, .language = "en", .terms = {{"Hallo", {}}}};

  auto first = engines->transcribe(silence(32'000), false, "t", &context, std::nullopt);
  ASSERT_TRUE(first) << first.error().description();
  // Holds the spoken text and the term. The token and sample counts below show that rescoring gets
  // both tokens and the whole recording of 32'000 samples.
  EXPECT_EQ(first->words[0].vocabulary, (recognition::VocabularyReplacement{"hello", "Hallo"}));
  EXPECT_EQ(first->vocabulary.tokenizer_loads, 1);
  EXPECT_EQ(first->vocabulary.ctc_model_loads, 1);
  EXPECT_EQ(first->vocabulary.lookup_ms, 2);
  EXPECT_EQ(pipeline->rescored_tokens, 2u);
  EXPECT_EQ(pipeline->rescored_samples, 32'000u);
  const auto stages = rig.taken_stages();
  const std::vector<frames::EngineStage> order{frames::EngineStage::Transcribing,
                                               frames::EngineStage::RefiningVocabulary, frames::EngineStage::Diarizing};
  // Leaves out progress reports, so the order of the stages can be compared exactly: the
  // vocabulary is refined after recognition and before the speaker pass.
  std::vector<frames::EngineStage> bare;
  for (const auto& s : stages)
    if (!s.fraction) bare.push_back(s.stage);
  EXPECT_EQ(bare, order);

  // Loaded resources are counted once.
  auto second = engines->transcribe(silence(32'000), false, "t", &context, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->vocabulary.tokenizer_loads, 0);
  EXPECT_EQ(second->vocabulary.ctc_model_loads, 0);
  // The loader ran twice in the first transcription, once for each resource, and not again in the
  // second.
  EXPECT_EQ(keyword_loads, 2);  // the tokenizer and the models

  // A snapshot with no terms clears the resources and measures nothing.
  const vocabulary::VocabularyContext empty{.revision = 8, .language = "en", .terms = {}};
  auto third = engines->transcribe(silence(32'000), false, "t", &empty, std::nullopt);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->vocabulary, vocabulary::VocabularyMeasurement{});
  // The words come back without a replacement mark, so the rescoring step was skipped.
  EXPECT_FALSE(third->words[0].vocabulary);
  EXPECT_EQ(pipeline->cache_clears, 1);
}

TEST(SpeechEngines, VocabularyWithoutItsModelsFailsWithItsOwnSentence) {
  EnginesRig rig;
  auto engines = ready(rig);
  const vocabulary::VocabularyContext context{.revision = 1, .language = "en", .terms = {{"Hallo", {}}}};
  auto result = engines->transcribe(silence(32'000), false, "t", &context, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().description(),
            "Vocabulary checking could not be prepared. Prepare speech processing and try again.");
  // Preparing the context by itself fails as well when there are terms. A context without terms
  // needs no models and succeeds.
  EXPECT_FALSE(engines->prepare_vocabulary_context(context));
  EXPECT_TRUE(engines->prepare_vocabulary_context(vocabulary::VocabularyContext{}));
}

// A decoder that counts its windows; which one a stream decodes on shows the model it chose.
struct CountingDecoder final : recognition::WindowDecoder {
  int samples_per_frame() const override { return 1'280; }
  frames::Result<std::vector<recognition::WindowToken>> decode(std::span<const float>, std::stop_token) override {
    ++windows;
    return std::vector<recognition::WindowToken>{};
  }
  int windows = 0;
};

TEST(SpeechEngines, LiveDraftsDecodeOnTheLiveModelOrElseOnTheFinalModelAndDictationOnTheFinalModel) {
  enum class Live { Loads, Fails, Unset };
  struct Case {
    const char* name;
    Live live;
    bool final_model;
    const char* live_decodes_on;  // "live", "final" or a failure
    const char* dictation_decodes_on;
  };
  const std::string unavailable = "Speech recognition is not available in this version of Talvorin Speech.";
  const Case cases[] = {
      {"the live model loads", Live::Loads, true, "live", "final"},
      {"the live model is missing", Live::Fails, true, "final", "final"},
      {"no live model in this build", Live::Unset, true, "final", "final"},
      {"neither model", Live::Fails, false, unavailable.c_str(), unavailable.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnginesRig rig;
    auto live = std::make_shared<CountingDecoder>();
    auto final_model = std::make_shared<CountingDecoder>();
    int live_loads = 0, final_loads = 0;
    recognition::RecognitionBackends backends;
    if (c.final_model)
      backends.window_decoder =
          [&, final_model](const frames::ModelPaths&) -> frames::Result<std::shared_ptr<recognition::WindowDecoder>> {
        ++final_loads;
        return std::shared_ptr<recognition::WindowDecoder>(final_model);
      };
    if (c.live != Live::Unset)
      backends.live_window_decoder =
          [&, live, fails = c.live == Live::Fails](
              const frames::ModelPaths&) -> frames::Result<std::shared_ptr<recognition::WindowDecoder>> {
        ++live_loads;
        if (fails) return frames::Failure::worker("The vocabulary model is not installed.");
        return std::shared_ptr<recognition::WindowDecoder>(live);
      };
    auto engines = rig.make(std::move(backends));
    // Asks for the recognizer twice and expects the same object back as reused, then decodes one
    // window and sees which counter moved. On failure it returns the error text, so one comparison
    // covers both outcomes.
    const auto decodes_on = [&](Engines::StreamUse use) -> std::string {
      auto recognizer = engines->live_recognizer("a", frames::EngineStage::LoadingAsr, use);
      if (!recognizer) return recognizer.error().description();
      auto again = engines->live_recognizer("b", frames::EngineStage::LoadingAsr, use);
      EXPECT_TRUE(again && again->load.reused && again->asr == recognizer->asr);
      const int before_live = live->windows, before_final = final_model->windows;
      // One window: a chunk and its right context.
      EXPECT_TRUE(recognizer->asr->append(silence(26 * 1'280)));
      EXPECT_TRUE(recognizer->asr->process({}));
      // Checks both counters, so a window decoded on both models, or on neither, does not pass as
      // either.
      if (live->windows == before_live + 1 && final_model->windows == before_final) return "live";
      if (final_model->windows == before_final + 1 && live->windows == before_live) return "final";
      return "no single decoder";
    };
    EXPECT_EQ(decodes_on(Engines::StreamUse::Live), c.live_decodes_on);
    EXPECT_EQ(decodes_on(Engines::StreamUse::Dictation), c.dictation_decodes_on);
    // A stage report for each first load; every model loaded once, the final one shared.
    const auto stages = rig.taken_stages();
    // Two reports, one for the first request of each use. The repeated requests under "b" add
    // none, as they load nothing.
    EXPECT_EQ(stages, (std::vector<Stage>{{"a", frames::EngineStage::LoadingAsr, std::nullopt},
                                          {"a", frames::EngineStage::LoadingAsr, std::nullopt}}));
    // When live drafts fall back to the final model, dictation shares it instead of loading
    // another. A live model that failed is not tried again for either use.
    EXPECT_LE(final_loads, 1);
    EXPECT_EQ(live_loads, c.live == Live::Unset ? 0 : 1);
  }
}

TEST(SpeechEngines, TheWarmupWaveformIsBurstsOfAToneAndItsOctave) {
  EXPECT_TRUE(Engines::warmup_waveform(0).empty());
  const auto one = Engines::warmup_waveform(1);
  ASSERT_EQ(one.size(), 16'000u);
  EXPECT_EQ(one[0], 0.0F);
  const double t = 100.0 / 16'000;
  // At 0.00625 s the two tones give about 0.924 and -0.707, so the sample is near 0.0456: clearly
  // not zero, which shows that the burst is on at this point.
  EXPECT_FLOAT_EQ(one[100], static_cast<float>(0.08 * (std::sin(2 * std::numbers::pi * 210 * t) +
                                                       0.5 * std::sin(2 * std::numbers::pi * 420 * t))));
  const auto four = Engines::warmup_waveform(4);
  EXPECT_EQ(four[static_cast<std::size_t>(2.0 * 16'000)], 0.0F);  // sin(3.4) < 0: the pause
}

TEST(PendingAudio, ChunksMustBePositiveAndFitTheDeclaredBound) {
  PendingAudio audio("t", frames::request::TranscribeBegin{.max_samples = 5, .concurrent = true}, std::nullopt);
  const std::string bound = "The recording is longer than its declared bound.";
  // Two bytes a sample, as Pcm16 has; the values do not matter, only the sizes.
  auto pcm = [](std::size_t n) { return std::vector<std::uint8_t>(n * 2, 0); };
  auto zero = audio.append({}, 0, frames::SampleFormat::Pcm16);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().description(), bound);
  EXPECT_TRUE(audio.append(pcm(3), 3, frames::SampleFormat::Pcm16));
  // 3 + 3 is past the bound of 5, so the whole chunk is refused; none of it is taken to fill the
  // remaining 2 places.
  auto over = audio.append(pcm(3), 3, frames::SampleFormat::Pcm16);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().description(), bound);
  // 3 + 2 fits the bound, so this reaches the format check, which finds 2 bytes where two samples
  // need 4.
  auto bad = audio.append(pcm(1), 2, frames::SampleFormat::Pcm16);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().description(), "An audio chunk does not match its declared format.");
  // Two more samples fill the bound exactly. This works only because the refused chunks left the 3
  // stored samples as they were.
  EXPECT_TRUE(audio.append(pcm(2), 2, frames::SampleFormat::Pcm16));
  EXPECT_EQ(audio.samples().size(), 5u);
  EXPECT_FALSE(audio.append(pcm(1), 1, frames::SampleFormat::Pcm16));
  EXPECT_EQ(audio.samples().size(), 5u);
  EXPECT_TRUE(audio.concurrent());
}

TEST(SpeechEngines, TheTranscriptionReplyKeepsItsBytes) {
  TranscribeResult result;
  result.vocabulary = {.preparation_ms = 1.5,
                       .lookup_ms = 0,
                       .ctc_ms = 3,
                       .ctc_load_ms = 4.25,
                       .scoring_ms = 0.5,
                       .tokenizer_loads = 1,
                       .ctc_model_loads = 0,
                       .ctc_computations = 2,
                       .ctc_audio_seconds = 6.5,
                       .ctc_encoded_seconds = 7,
                       .ctc_audio_fraction = 0.25};
  // The word has no speaker probabilities and no vocabulary replacement, and the reply leaves both
  // keys out. 0.75 is exact as a float, so it prints without stray digits.
  result.words = {{.text = "slept", .start = 0.5, .end = 1, .confidence = 0.75F}};
  result.speaker_turns = {{1, 0, 1.5}};
  result.asr_ms = 100;
  result.diarize_ms = 0;
  result.compute_units = "cpuOnly";
  // Every measurement is a double, even a whole one; the loads and computations whole numbers.
  EXPECT_EQ(
      encode(result).dump(),
      R"({"vocabulary":{"preparationMs":1.5,"lookupMs":0.0,"ctcMs":3.0,"ctcLoadMs":4.25,"scoringMs":0.5,)"
      R"("tokenizerLoads":1,"ctcModelLoads":0,"ctcComputations":2,"ctcAudioSeconds":6.5,)"
      R"("ctcEncodedSeconds":7.0,"ctcAudioFraction":0.25},)"
      R"("words":[{"text":"slept","start":0.5,"end":1.0,"confidence":0.75}],)"
      R"("speakerTurns":[{"channel":1,"start":0.0,"end":1.5}],"asrMs":100,"diarizeMs":0,"computeUnits":"cpuOnly"})");
  // An empty result still writes every top-level key, with empty arrays and an empty string, so a
  // reader can count on them being there.
  EXPECT_EQ(encode(TranscribeResult{}).dump(),
            R"({"vocabulary":{"preparationMs":0.0,"lookupMs":0.0,"ctcMs":0.0,"ctcLoadMs":0.0,"scoringMs":0.0,)"
            R"("tokenizerLoads":0,"ctcModelLoads":0,"ctcComputations":0,"ctcAudioSeconds":0.0,)"
            R"("ctcEncodedSeconds":0.0,"ctcAudioFraction":0.0},"words":[],"speakerTurns":[],"asrMs":0,)"
            R"("diarizeMs":0,"computeUnits":""})");
}

}  // namespace
}  // namespace speech::engine
