/*
 * Drives a worker over fake engines and models, with a clock the tests move by hand, to check when
 * loaded models leave memory and when they stay. Memory pressure releases them at once if the
 * worker is idle, or leaves a pending mark while a session or request runs. Idle releases work in
 * two steps: a call arms a deadline, and fire_due_releases acts on it once the clock has reached
 * it, so the clock must move first. The remaining tests cover engine reuse, an abandoned stream,
 * millisecond rounding and the lifetime of live evidence.
 */
#include "engine/worker.hpp"

#include <gtest/gtest.h>

#include "fake_engines.hpp"

namespace speech::engine {
namespace {

using testing::FakeDictation;
using testing::FakeLive;
using testing::WorkerRig;
using namespace std::chrono_literals;

constexpr std::uint64_t G = kGiB;

TEST(Residency, StartsOnePressureWatch) {
  WorkerRig rig(16 * G);
  rig.worker.observe_language_model_pressure();
  EXPECT_EQ(rig.watch.starts, 1);
}

TEST(Residency, PressureWhileIdleReleasesEveryModel) {
  WorkerRig rig(32 * G);
  auto language = rig.load_language_model();
  rig.load_engines();
  rig.worker.emotion = std::make_shared<testing::FakeEmotion>();
  // Stores an entry first, so that the empty cache below shows the release cleared it.
  rig.worker.summary_instruction_cache.store({});
  rig.worker.on_memory_pressure(capture::MemoryPressureLevel::Warning);
  EXPECT_EQ(language->unloads, 1);
  EXPECT_FALSE(rig.worker.language_model || rig.worker.engines || rig.worker.emotion);
  EXPECT_FALSE(rig.worker.summary_instruction_cache.has_entry());
  EXPECT_EQ(rig.runtime.clears, 1);
  EXPECT_EQ(rig.knowledge->unloads, 1);
  EXPECT_EQ(rig.reranker->unloads, 1);
  // The two flags part here: pressure lasts until a Normal report, while nothing is pending
  // because the release has already been done.
  EXPECT_TRUE(rig.worker.memory_pressure_active);
  EXPECT_FALSE(rig.worker.language_model_pressure_pending);
}

// Even Critical pressure does not take the engines from a live session. The release is owed
// instead, and a return to Normal ends the pressure but not the debt, so the engines still go when
// release_pressure_residency runs after the session.
TEST(Residency, PressureKeepsTheEnginesOfARunningSessionUntilItEnds) {
  WorkerRig rig(32 * G);
  rig.load_engines();
  rig.worker.live = std::make_shared<FakeLive>();
  rig.worker.on_memory_pressure(capture::MemoryPressureLevel::Critical);
  EXPECT_TRUE(rig.worker.engines);
  EXPECT_TRUE(rig.worker.language_model_pressure_pending);

  rig.worker.on_memory_pressure(capture::MemoryPressureLevel::Normal);
  EXPECT_FALSE(rig.worker.memory_pressure_active);
  EXPECT_TRUE(rig.worker.language_model_pressure_pending);

  rig.worker.live.reset();
  rig.worker.release_pressure_residency();
  EXPECT_FALSE(rig.worker.engines);
  EXPECT_FALSE(rig.worker.language_model_pressure_pending);
}

// A busy request defers the release in the same way as a session does, here for the language
// model.
TEST(Residency, PressureDuringARequestWaitsForItsEnd) {
  WorkerRig rig(32 * G);
  auto language = rig.load_language_model();
  rig.worker.request_busy = true;
  rig.worker.on_memory_pressure(capture::MemoryPressureLevel::Warning);
  EXPECT_EQ(language->unloads, 0);
  EXPECT_TRUE(rig.worker.language_model_pressure_pending);
}

TEST(Residency, EnginesAreReusedForEqualPathsOnly) {
  WorkerRig rig(32 * G);
  frames::ModelPaths paths{.asr_dir = "/m/asr", .asr_parallel_chunks = 2};
  auto first = rig.worker.engines_for(paths);
  auto again = rig.worker.engines_for(paths);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->get(), again->get());
  // One differing field is enough for new engines. The first ones are still held by the test, so
  // the new object cannot have their address and the pointer comparison is reliable.
  paths.asr_parallel_chunks = 8;
  auto changed = rig.worker.engines_for(paths);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->get(), first->get());
  EXPECT_EQ(rig.factory.created, 2);

  struct Case {
    std::int64_t chunks;
    bool preparing;
    const char* want;
  };
  // Chunk counts run from 1 to 8, so 0 and 9 are refused whatever the engines are doing. 3 is in
  // range but differs from the 8 in use, and a change is refused while the current engines are
  // preparing.
  for (const Case& c : {Case{9, false, "The speech execution profile is out of range."},
                        Case{0, false, "The speech execution profile is out of range."},
                        Case{3, true, "Restart the worker before changing its model profile."}}) {
    rig.factory.last->preparing = c.preparing;
    paths.asr_parallel_chunks = c.chunks;
    auto refused = rig.worker.engines_for(paths);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description(), c.want);
  }
}

// Loading the engines drops the language model at 16 GiB and keeps it at 24 GiB. The knowledge
// model is unloaded in both cases.
TEST(Residency, EnginesKeepTheLanguageModelOnlyFromTwentyFourGiB) {
  for (auto [memory, kept] : {std::pair{24 * G, true}, {16 * G, false}}) {
    WorkerRig rig(memory);
    rig.load_language_model();
    ASSERT_TRUE(rig.worker.engines_for(frames::ModelPaths{.asr_parallel_chunks = 1}));
    EXPECT_EQ(bool(rig.worker.language_model), kept) << memory;
    EXPECT_EQ(rig.knowledge->unloads, 1);
  }
}

TEST(Residency, ChatStaysForALookupOnlyWithMemoryToSpare) {
  struct Case {
    const char* name;
    std::uint64_t memory, active;
    bool cached, pressure, retained, still_loaded;
  };
  // The return value says whether a chat was kept, the last column whether the model is still
  // loaded. They differ for 16 GiB without a chat: there is nothing to retain, but the model may
  // stay. With a chat on 16 GiB, 5 GiB of active memory is accepted and 7 GiB is not.
  const Case cases[] = {
      {"16 GiB, 5 GiB active", 16 * G, 5 * G, true, false, true, true},
      {"16 GiB, 7 GiB active", 16 * G, 7 * G, true, false, false, false},
      {"8 GiB with a chat", 8 * G, 1 * G, true, false, false, false},
      {"16 GiB, no chat", 16 * G, 1 * G, false, false, false, true},
      {"8 GiB, no chat", 8 * G, 1 * G, false, false, false, false},
      {"under pressure", 32 * G, 1 * G, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRig rig(c.memory);
    rig.runtime.active = c.active;
    rig.load_language_model(c.cached);
    rig.worker.memory_pressure_active = c.pressure;
    EXPECT_EQ(rig.worker.retain_chat_for_lookup(), c.retained);
    EXPECT_EQ(bool(rig.worker.language_model), c.still_loaded);
  }
}

TEST(Residency, TheLanguageModelLeavesAfterIdleSecondsUnlessBusy) {
  WorkerRig rig(8 * G);
  auto language = rig.load_language_model();
  rig.worker.release_language_model_after_idle();
  ASSERT_EQ(rig.worker.next_deadline(), rig.clock.at + 60s);
  rig.clock.at += 59s;
  rig.worker.fire_due_releases();
  EXPECT_EQ(language->unloads, 0);
  // The deadline is now reached exactly, but the model is busy. It stays loaded and the idle
  // release stays recorded, while next_deadline reports nothing, so a time already past is not
  // offered as the next one.
  rig.clock.at += 1s;
  rig.worker.language_model_busy = true;
  rig.worker.fire_due_releases();
  EXPECT_EQ(language->unloads, 0);
  EXPECT_TRUE(rig.worker.language_model_idle_release);
  EXPECT_FALSE(rig.worker.next_deadline());
  rig.worker.language_model_busy = false;
  // The release has to be armed again once the work has ended, and it counts a new 60 s from that
  // moment.
  rig.worker.release_language_model_after_idle();
  rig.clock.at += 60s;
  rig.worker.fire_due_releases();
  EXPECT_EQ(language->unloads, 1);
  EXPECT_FALSE(rig.worker.language_model);
}

TEST(Residency, DictationEnginesLeaveAfterIdleSecondsUnlessResident) {
  // The idle time depends on memory: 60 s at 8 GiB, 300 s at 16 GiB. One second before the limit
  // the engines are still there, at the limit they are gone.
  for (auto [memory, idle] : {std::pair{8 * G, 60s}, {16 * G, 300s}}) {
    WorkerRig rig(memory);
    rig.load_engines(false);
    rig.worker.release_dictation_after_idle();
    rig.clock.at += idle - 1s;
    rig.worker.fire_due_releases();
    EXPECT_TRUE(rig.worker.engines);
    rig.clock.at += 1s;
    rig.worker.fire_due_releases();
    EXPECT_FALSE(rig.worker.engines);
  }
  WorkerRig rig(8 * G);
  rig.load_engines(true);
  rig.worker.release_dictation_after_idle();
  EXPECT_FALSE(rig.worker.dictation_idle_release);
}

TEST(Residency, AbandoningTheStreamEndsSessionsButKeepsModels) {
  WorkerRig rig(16 * G);
  auto engines = rig.load_engines();
  auto language = rig.load_language_model();
  auto dictation = std::make_shared<FakeDictation>();
  // The dictation is set to fail, yet the live session must still be cancelled and the rest of the
  // stream state cleared.
  dictation->fail = true;
  auto live = std::make_shared<FakeLive>();
  rig.worker.dictation = dictation;
  rig.worker.live = live;
  rig.worker.stream =
      std::make_shared<PendingAudio>("t", frames::request::TranscribeBegin{.max_samples = 1}, std::nullopt);
  rig.worker.vocabulary = vocabulary::VocabularyContext{};
  rig.worker.completed_live_evidence.store();
  EXPECT_FALSE(rig.worker.abandon_stream());
  EXPECT_TRUE(dictation->cancelled && live->cancelled);
  EXPECT_FALSE(rig.worker.dictation || rig.worker.live || rig.worker.stream || rig.worker.vocabulary);
  EXPECT_TRUE(rig.worker.completed_live_evidence.empty());
  EXPECT_EQ(engines->cleared_vocabulary, 2);
  EXPECT_TRUE(rig.worker.engines && rig.worker.language_model);
  EXPECT_EQ(language->unloads, 0);

  // The return value tells whether the engines are still preparing: false above, true now, even
  // with no stream left to abandon.
  engines->preparing = true;
  EXPECT_TRUE(rig.worker.abandon_stream());
}

TEST(ElapsedMs, RoundsToTheNearestMillisecond) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  // The start is far from zero, so a result that used either time alone would show. Halves round
  // up: 2.5 ms gives 3 and 0.5 ms gives 1, while 1.4999 ms gives 1.
  const nanoseconds start{std::chrono::hours(2)};
  for (auto [elapsed, want] : {std::pair{nanoseconds(microseconds(2500)), 3},
                               {nanoseconds(1499900), 1},
                               {nanoseconds(0), 0},
                               {nanoseconds(microseconds(500)), 1}})
    EXPECT_EQ(frames::elapsed_ms(start, start + elapsed), want) << elapsed.count();
}

// Live evidence waits 60 s on the worker's clock for the final transcription, then goes.
TEST(Residency, LiveEvidenceIsKeptForSixtySeconds) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::seconds wait;
    bool store_evidence;
    bool kept;
  };
  for (const Case& c : {Case{"taken at once", 0s, true, true}, Case{"taken just in time", 59s, true, true},
                        Case{"expired", 60s, true, false}, Case{"nothing stored", 0s, false, false}}) {
    SCOPED_TRACE(c.name);
    WorkerRig rig(16 * G);
    auto& cache = rig.worker.completed_live_evidence;
    cache.store(c.store_evidence ? std::optional<speaker::SpeakerEvidence>(speaker::SpeakerEvidence{.sample_count = 7})
                                 : std::nullopt);
    // Storing no evidence arms no deadline. Stored evidence survives 59 s and is dropped when the
    // clock reaches 60 s.
    EXPECT_EQ(rig.worker.next_deadline().has_value(), c.store_evidence);
    rig.clock.at += c.wait;
    rig.worker.fire_due_releases();
    auto taken = cache.take();
    EXPECT_EQ(taken.has_value(), c.kept);
    if (taken) {
      EXPECT_EQ(taken->sample_count, 7);
    }
    // Taken once: a second take finds nothing, and no expiry is left pending.
    EXPECT_FALSE(cache.take().has_value());
    EXPECT_FALSE(cache.expiry().has_value());
  }
}

}  // namespace
}  // namespace speech::engine
