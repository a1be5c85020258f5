/*
 * Drives the dispatcher in process and checks what a request does to the models held in memory and
 * which frames it writes. A test builds a rig with a given memory size, sets the worker's state by
 * hand, passes a request to handle() and reads the frames back from a pipe. Fake engines count the
 * calls made on them, and a clock moved by hand decides when timed releases fall due. handle()
 * yields true to carry on, false to stop, or a failure; route_failure, which turns failures into
 * frames, is tested directly.
 */
#include "engine/dispatcher.hpp"

#include <gtest/gtest.h>

#include "fake_engines.hpp"
#include "pipe_capture.hpp"

namespace speech::engine {
namespace {

using testing::PipeCapture;
using testing::WorkerRig;

constexpr std::uint64_t G = kGiB;

// The id and type stand both in the parsed header and in the JSON text, and the two must agree.
// Nothing else is filled in, so a request type that needs more fields fails after the prologue;
// several tests count on that or ignore the outcome.
frames::Request make(frames::RequestType type, std::string id = "req-1") {
  frames::Request r;
  r.header.id = std::move(id);
  r.header.type = type;
  r.json = nlohmann::json{{"id", r.header.id}, {"protocolVersion", 30}, {"type", frames::wire_name(type)}}.dump();
  return r;
}

// A worker with fake engines, joined to a real frame writer and dispatcher. The base class is
// built first, so the worker exists before the dispatcher is given it.
struct DispatchRig : WorkerRig {
  explicit DispatchRig(std::uint64_t memory)
      : WorkerRig(memory), writer(capture.fd()), version(bundle_info()), dispatcher(worker, writer, version) {}
  // The order of these members matters: they are built as declared, the writer needs the pipe's
  // descriptor, and the dispatcher takes the writer and the version.
  PipeCapture capture;
  frames::FrameWriter writer;
  EngineVersion version;
  Dispatcher dispatcher;
};

// Whether the language model survives depends on the kind of request, the memory and the pressure
// flag. The limits are inclusive: hello keeps the model at exactly 24 GiB but not at 16, voice
// work keeps it at 16 but not at 8, and pressure overrides both. A language-model request keeps it
// even on 8 GiB.
TEST(Dispatcher, PrologueReleasesTheLanguageModelByMemoryAndPressure) {
  struct Case {
    const char* name;
    frames::RequestType type;
    std::uint64_t memory;
    bool pressure;
    // Whether the language model is still loaded once handle() has returned.
    bool kept;
  };
  const Case cases[] = {
      {"hello below 24 GiB", frames::RequestType::Hello, 16 * G, false, false},
      {"hello from 24 GiB", frames::RequestType::Hello, 24 * G, false, true},
      {"hello from 24 GiB under pressure", frames::RequestType::Hello, 24 * G, true, false},
      {"voice on 16 GiB", frames::RequestType::VoiceEmbed, 16 * G, false, true},
      {"voice on 8 GiB", frames::RequestType::VoiceEmbed, 8 * G, false, false},
      {"voice on 16 GiB under pressure", frames::RequestType::VoiceDiarize, 16 * G, true, false},
      {"refused capture type", frames::RequestType::StartCapture, 16 * G, false, false},
      {"language-model type", frames::RequestType::ChatRelease, 8 * G, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchRig rig(c.memory);
    rig.load_language_model(true);
    // Set before handle(), because the flag is read while the request is being handled.
    rig.worker.memory_pressure_active = c.pressure;
    (void)rig.dispatcher.handle(make(c.type), {});
    // The outcome above is dropped on purpose: a bare request may be refused for its fields, and
    // what counts is what stayed loaded.
    EXPECT_EQ(bool(rig.worker.language_model), c.kept);
  }
}

// The hello reply's header, byte for byte as the desktop reads it: the version, then the profile.
TEST(Dispatcher, TheHelloReplyKeepsItsBytes) {
  // 32 GiB fixes the numbers below: 32 x 1073741824 = 34359738368 bytes of memory, with 8 GiB as
  // wiredMemoryBytes and 6 GiB as chatLookupActiveCeiling.
  DispatchRig rig(32 * G);
  ASSERT_TRUE(rig.dispatcher.handle(make(frames::RequestType::Hello), {}));
  const auto frames = rig.capture.frames();
  ASSERT_EQ(frames.size(), 1u);
  // Compares the raw text, since parsed nlohmann::json sorts its keys and would hide a change in
  // their order.
  EXPECT_EQ(frames[0].text,
            R"({"id":"req-1","protocolVersion":30,"type":"hello","speechEngineVersion":"0.18.3","hardware":)"
            R"({"physicalMemoryBytes":34359738368,"performanceCores":4,"gpuFamily":0,"metalWorkingSetBytes":0,)"
            R"("ramTier":"spacious24GBPlus","summaryPrefillStepSize":2048,"retainStaticSummaryPrefix":true,)"
            R"("retainSpeechForLightweightWork":true,"retainLanguageAlongsideSpeech":true,"idleSeconds":300,)"
            R"("wiredMemoryBytes":8589934592,"chatLookupActiveCeiling":6442450944}})");
}

TEST(Dispatcher, OnlyTranscriptionRequestsKeepTheLiveEvidence) {
  // The first element names std::pair so that the type of the list can be deduced; the others take
  // their type from it.
  for (auto [type, kept] : {std::pair{frames::RequestType::Load, true},
                            {frames::RequestType::AudioEnd, true},
                            {frames::RequestType::Hello, false},
                            {frames::RequestType::Prepare, false}}) {
    DispatchRig rig(16 * G);
    // Evidence is stored before the request, so an empty store afterwards means that the
    // dispatcher cleared it.
    rig.worker.completed_live_evidence.store();
    (void)rig.dispatcher.handle(make(type), {});
    EXPECT_EQ(!rig.worker.completed_live_evidence.empty(), kept) << frames::wire_name(type);
  }
}

// Both payloads replace the stored vocabulary and get the same reply. They differ in the engines:
// an empty term list clears their caches at once, while a list with terms leaves them alone.
TEST(Dispatcher, AVocabularyWithoutTermsClearsTheEnginesCachesAndOneWithTermsIsOnlyStored) {
  struct Case {
    const char* name;
    std::string payload;
    int cleared;  // as FakeEngines counts
  };
  const Case cases[] = {
      {"no terms", R"({"revision":2,"language":"en","terms":[]})", 2},
      {"terms", R"({"revision":2,"language":"en","terms":[{"term":"Zoloft","aliases":[]}]})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchRig rig(16 * G);
    auto engines = rig.load_engines();
    frames::Request request = make(frames::RequestType::SetVocabulary);
    // The vocabulary is read from the payload; the header holds just the three basic fields.
    request.payload.assign(c.payload.begin(), c.payload.end());
    ASSERT_TRUE(rig.dispatcher.handle(request, {}));
    EXPECT_EQ(engines->cleared_vocabulary, c.cleared);
    // Checked for the empty list too: clearing the caches does not mean that the vocabulary is
    // dropped.
    ASSERT_TRUE(rig.worker.vocabulary);
    EXPECT_EQ(rig.worker.vocabulary->revision, 2);
    auto frames = rig.capture.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header["type"], "vocabularyReady");
  }
}

// At 32 GiB without pressure a hello keeps the language model, so its loss here comes from the
// liveRecording scope and not from the memory rule.
TEST(Dispatcher, PreparingForALiveRecordingReleasesTheLanguageModelWhateverTheMachine) {
  DispatchRig rig(32 * G);
  rig.load_language_model(false);
  frames::Request request = make(frames::RequestType::Prepare);
  // The models object is filled in so that the request can be read as a preparation. The
  // one-letter folders are not meant to load, and the outcome is ignored.
  request.json = nlohmann::json{
      {"id", "req-1"},
      {"protocolVersion", 30},
      {"type", "prepare"},
      {"scope", "liveRecording"},
      {"models",
       {{"ctcDir", "c"},
        {"liveAsrDir", "l"},
        {"asrDir", "a"},
        {"diarizerDir", "d"},
        {"diarizerComponent", "x"},
        {"diarizerPreset", "p"},
        {"voiceActivityDir", "v"},
        {"computeUnits", "cpuOnly"},
        {"encoderComputeUnits", "cpuOnly"},
        {"liveEncoderComputeUnits", "cpuOnly"},
        {"asrParallelChunks",
         2}}}}.dump();
  (void)rig.dispatcher.handle(request, {});
  EXPECT_FALSE(rig.worker.language_model);
}

TEST(Dispatcher, ASummaryDraftStreamsItsFramesAndFreesWorkingMemoryLater) {
  DispatchRig rig(32 * G);
  auto model = rig.load_language_model(false);
  // Lends the fake a pointer to the worker's busy flag, so that it can note in busy_seen whether
  // the flag was up during its own call.
  model->busy = &rig.worker.language_model_busy;
  // The token counts and the cache limit come back in the last frame, so they are given values
  // that differ from one another.
  model->answer =
      frames::SummaryDraft{{.text = "{}", .prompt_tokens = 12, .generated_tokens = 2, .cache_limit_bytes = 64}};
  frames::Request request = make(frames::RequestType::GenerateSummary);
  // The seed is 2^64 - 1, the largest unsigned 64-bit value. It would change if it passed through
  // a double or a signed integer on its way to the model.
  request.json = nlohmann::json{
      {"id", "req-1"},    {"protocolVersion", 30},           {"type", "generateSummary"}, {"maxTokens", 20},
      {"temperature", 0}, {"seed", 18446744073709551615ULL}, {"precision", "checkpoint"}, {"outputSchema", "{}"},
      {"kvBits", 8}}.dump();
  // The payload is the prompt: the bytes h and i must reach the model as the single prompt "hi".
  request.payload = {'h', 'i'};
  ASSERT_TRUE(rig.dispatcher.handle(request, {}));
  EXPECT_TRUE(model->busy_seen);
  // The flag must be down again after the draft, or the model would still count as in use.
  EXPECT_FALSE(rig.worker.language_model_busy);
  EXPECT_EQ(model->prompts, std::vector<std::string>{"hi"});
  EXPECT_EQ(model->last_parameters.seed, 18446744073709551615ULL);
  EXPECT_EQ(model->last_parameters.kv_bits, 8);
  EXPECT_EQ(model->last_parameters.output_schema, "{}");

  auto frames = rig.capture.frames();
  ASSERT_EQ(frames.size(), 4u);
  // While the model loads, the frame carries 0 of 1 completed tokens; the writing_draft frame
  // after it leaves both counts out.
  EXPECT_EQ(
      frames[0].text,
      R"({"id":"req-1","protocolVersion":30,"type":"progress","stage":"loading_summary_model","completedTokens":0,"totalTokens":1})");
  EXPECT_EQ(frames[1].text, R"({"id":"req-1","protocolVersion":30,"type":"progress","stage":"writing_draft"})");
  EXPECT_EQ(frames[2].header["type"], "summaryPreview");
  // 12, 2 and 64 are taken from the answer set above. The timings were not set there and appear as
  // 0 instead of being left out.
  EXPECT_EQ(
      frames[3].text,
      R"({"id":"req-1","protocolVersion":30,"type":"summaryText","text":"{}","promptTokens":12,"generatedTokens":2,"prefillMs":0,"decodeMs":0,"loadMs":0,"grammarSetupMs":0,"firstTokenMs":0,"cacheLimitBytes":64,"reachedTokenLimit":false})");

  // The context goes 20 seconds after the draft; the model stays loaded.
  rig.clock.at += std::chrono::seconds(19);
  // 19 seconds after the draft nothing is due. One more second makes exactly 20, and the release
  // fires at that moment, not after it.
  rig.worker.fire_due_releases();
  EXPECT_EQ(model->working_memory_releases, 0);
  rig.clock.at += std::chrono::seconds(1);
  rig.worker.fire_due_releases();
  EXPECT_EQ(model->working_memory_releases, 1);
  EXPECT_TRUE(rig.worker.language_model);
}

// Two rigs, because the endings differ: a pending pressure release is carried out once the request
// is done, and without one a timer for the idle language model is left armed.
TEST(Dispatcher, EpilogueArmsTheIdleReleaseAndRunsAPendingPressureRelease) {
  DispatchRig rig(32 * G);
  rig.load_language_model(false);
  rig.load_engines();
  // Set by hand, as if pressure had been noted while a release had to wait. Afterwards the engines
  // are gone and the flag is down, so the release does not run again.
  rig.worker.language_model_pressure_pending = true;
  ASSERT_TRUE(rig.dispatcher.handle(make(frames::RequestType::Hello), {}));
  EXPECT_FALSE(rig.worker.request_busy);
  EXPECT_FALSE(rig.worker.engines);
  EXPECT_FALSE(rig.worker.language_model_pressure_pending);

  // 32 GiB matters here: on a machine below 24 GiB the hello itself would drop the model, leaving
  // nothing for the idle timer to release.
  DispatchRig idle(32 * G);
  idle.load_language_model(false);
  ASSERT_TRUE(idle.dispatcher.handle(make(frames::RequestType::Hello), {}));
  EXPECT_TRUE(idle.worker.language_model_idle_release);
}

// Extends the basic request with the fields that both knowledge models need. The caller's payload
// must hold two entries, because the header announces two.
frames::Request knowledge_request(frames::RequestType type, const nlohmann::json& payload) {
  frames::Request r = make(type);
  auto header = nlohmann::json::parse(r.json);
  header.update({{"modelDir", "/models/k"}, {"metalLibrary", "/k"}, {"modelFingerprint", std::string(64, 'e')}});
  // The count has a different name for each type: "texts" when embedding, "pairs" when reranking.
  header[type == frames::RequestType::KnowledgeEmbed ? "texts" : "pairs"] = 2;
  r.json = header.dump();
  const auto text = payload.dump();
  r.payload.assign(text.begin(), text.end());
  return r;
}

TEST(Dispatcher, AKnowledgeModelRepliesWithItsJsonAndGoesAfterAMinuteIdle) {
  DispatchRig rig(32 * G);
  rig.knowledge->answers = true;
  ASSERT_TRUE(rig.dispatcher.handle(
      knowledge_request(frames::RequestType::KnowledgeEmbed, {{"role", "query"}, {"texts", {"a", "b"}}}), {}));
  auto frames = rig.capture.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header["type"], "knowledgeEmbedded");
  EXPECT_EQ(frames[0].header["texts"], 2);
  // The count so far is taken as the baseline, so the test does not depend on unloads made before
  // the idle time began.
  const auto unloads = rig.knowledge->unloads;
  // 59 seconds leave the model loaded, and the second that completes the minute unloads it once.
  rig.clock.at += std::chrono::seconds(59);
  rig.worker.fire_due_releases();
  EXPECT_EQ(rig.knowledge->unloads, unloads);
  rig.clock.at += std::chrono::seconds(1);
  rig.worker.fire_due_releases();
  EXPECT_EQ(rig.knowledge->unloads, unloads + 1);
  // The fired release leaves no deadline behind, so nothing would wake the worker again.
  EXPECT_FALSE(rig.worker.next_deadline());
}

// Runs the same checks for both knowledge models. The one being asked is never unloaded by its own
// request; the conditional expressions below pick it or its counterpart.
TEST(Dispatcher, KnowledgeRequestsMakeRoomByMemoryAndNeverRunBesideAStreamingSession) {
  const nlohmann::json embed_input = {{"role", "document"}, {"texts", {"a", "b"}}};
  const nlohmann::json rerank_input = {{"query", "q"}, {"documents", {"a", "b"}}};
  for (auto type : {frames::RequestType::KnowledgeEmbed, frames::RequestType::KnowledgeRerank}) {
    const bool embed = type == frames::RequestType::KnowledgeEmbed;
    const auto& input = embed ? embed_input : rerank_input;
    SCOPED_TRACE(frames::wire_name(type));
    // Below 16 GiB the other knowledge model and the speech engines go first.
    DispatchRig small(8 * G);
    // Both fakes are set to answer, so the request succeeds whichever of them it goes to.
    small.knowledge->answers = small.reranker->answers = true;
    small.load_engines();
    ASSERT_TRUE(small.dispatcher.handle(knowledge_request(type, input), {}));
    EXPECT_EQ((embed ? small.reranker : small.knowledge)->unloads, 1);
    EXPECT_EQ((embed ? small.knowledge : small.reranker)->unloads, 0);
    EXPECT_FALSE(small.worker.engines);

    // With 32 GiB there is room for everything, so neither the other knowledge model nor the
    // engines are touched.
    DispatchRig large(32 * G);
    large.knowledge->answers = large.reranker->answers = true;
    large.load_engines();
    ASSERT_TRUE(large.dispatcher.handle(knowledge_request(type, input), {}));
    EXPECT_EQ((embed ? large.reranker : large.knowledge)->unloads, 0);
    EXPECT_TRUE(large.worker.engines);

    // Memory is plentiful here as well, so the refusal is due to the live session alone.
    DispatchRig live(32 * G);
    live.worker.live = std::make_shared<testing::FakeLive>();
    auto refused = live.dispatcher.handle(knowledge_request(type, input), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 0);  // invalidRequest of either enumeration
    // Zero requests show that the refusal came before the model was called.
    EXPECT_EQ((embed ? live.knowledge : live.reranker)->requests, 0);
  }
}

// Shutdown cancels the live session, empties the instruction cache and still sends its reply
// before the worker stops.
TEST(Dispatcher, ShutdownEndsSessionsRepliesAndStops) {
  DispatchRig rig(16 * G);
  auto live = std::make_shared<testing::FakeLive>();
  rig.worker.live = live;
  rig.worker.summary_instruction_cache.store({});
  auto outcome = rig.dispatcher.handle(make(frames::RequestType::Shutdown, "s"), {});
  ASSERT_TRUE(outcome);
  // The outcome itself is a success; the false inside it tells the caller to stop reading
  // requests.
  EXPECT_FALSE(*outcome);
  EXPECT_TRUE(live->cancelled);
  EXPECT_FALSE(rig.worker.summary_instruction_cache.has_entry());
  auto frames = rig.capture.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].text, R"({"id":"s","protocolVersion":30,"type":"shutdown"})");

  DispatchRig failing(16 * G);
  auto dictation = std::make_shared<testing::FakeDictation>();
  dictation->fail = true;
  failing.worker.dictation = dictation;
  // This false means something else: the outcome holds a failure, because the dictation session
  // could not be ended.
  EXPECT_FALSE(failing.dispatcher.handle(make(frames::RequestType::Shutdown), {}));
}

// The frame depends on the request type as well as on the failure. The same worker failure "x"
// becomes generationFailed for a chat and embeddingFailed for an embedding, and a plain request
// gets an error frame with the message itself.
TEST(Dispatcher, RoutesEachFailureToItsOneFrame) {
  struct Case {
    const char* name;
    frames::RequestType type;
    frames::Failure failure;
    std::string type_sent;
    // The header field to check. It is empty where the frame must carry nothing beyond its basic
    // fields.
    std::string key;
    std::string value;
  };
  // Running out of memory is recognised from the message, whatever its case: "ALLOCATE" in
  // capitals still gives memoryLimit. Reranking is split: a cancellation is a knowledgeError,
  // while a scoring failure goes out as a plain error frame.
  const Case cases[] = {
      {"summary out of memory", frames::RequestType::GenerateSummary,
       frames::Failure::runtime("Failed to ALLOCATE buffer"), "summaryError", "code", "memoryLimit"},
      {"summary other failure", frames::RequestType::ChatGenerate, frames::Failure::worker("x"), "summaryError", "code",
       "generationFailed"},
      {"summary own code", frames::RequestType::LoadLanguageModel,
       frames::Failure::of(frames::LanguageModelFailure::TooLong), "summaryError", "code", "tooLong"},
      {"warm-up cancelled", frames::RequestType::WarmChat, frames::Failure::cancellation(), "chatWarmCancelled", "",
       ""},
      {"warm-up failed", frames::RequestType::WarmChat,
       frames::Failure::of(frames::LanguageModelFailure::KernelLibraryUnavailable), "summaryError", "code",
       "metalUnavailable"},
      {"rerank cancelled", frames::RequestType::KnowledgeRerank,
       frames::Failure::of(frames::KnowledgeRerankFailure::Cancelled), "knowledgeError", "code", "cancelled"},
      {"rerank failed", frames::RequestType::KnowledgeRerank,
       frames::Failure::of(frames::KnowledgeRerankFailure::ScoringFailed), "error", "message",
       "The operation could not be completed (KnowledgeRerankFailure.scoringFailed)."},
      {"embed cancelled", frames::RequestType::KnowledgeEmbed, frames::Failure::cancellation(), "knowledgeError",
       "code", "cancelled"},
      {"embed own code", frames::RequestType::KnowledgeEmbed,
       frames::Failure::of(frames::KnowledgeFailure::InputTooLong), "knowledgeError", "code", "inputTooLong"},
      {"embed other failure", frames::RequestType::KnowledgeEmbed, frames::Failure::worker("x"), "knowledgeError",
       "code", "embeddingFailed"},
      {"plain request", frames::RequestType::AudioChunk,
       frames::Failure::worker("The recording is longer than its declared bound."), "error", "message",
       "The recording is longer than its declared bound."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchRig rig(16 * G);
    // True means that the worker may go on to the next request.
    EXPECT_TRUE(route_failure(rig.worker, rig.writer, make(c.type, "f"), c.failure));
    auto frames = rig.capture.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header["id"], "f");
    EXPECT_EQ(frames[0].header["type"], c.type_sent);
    // Without a key the size is checked instead: id, protocolVersion and type make exactly three
    // fields.
    if (!c.key.empty())
      EXPECT_EQ(frames[0].header[c.key], c.value);
    else
      EXPECT_EQ(frames[0].header.size(), 3u);
  }
}

TEST(Dispatcher, AFailureDuringASpeakerPreparationEndsTheWorker) {
  DispatchRig rig(16 * G);
  // The speaker preparation is simulated by this flag on the fake engines; the failing request is
  // an unrelated one.
  rig.load_engines()->preparing = true;
  auto dictation = std::make_shared<testing::FakeDictation>();
  rig.worker.dictation = dictation;
  // False tells the caller to end the worker. The open dictation is cancelled on the way out.
  EXPECT_FALSE(
      route_failure(rig.worker, rig.writer, make(frames::RequestType::DictationAudio), frames::Failure::worker("x")));
  EXPECT_TRUE(dictation->cancelled);
  // A cancelled warm-up does not abandon the stream.
  DispatchRig warm(16 * G);
  // The same state as above, but a cancelled warm-up returns true and the worker lives on.
  warm.load_engines()->preparing = true;
  EXPECT_TRUE(
      route_failure(warm.worker, warm.writer, make(frames::RequestType::WarmChat), frames::Failure::cancellation()));
}

TEST(Dispatcher, TheVersionComesFromTheTable) {
  EXPECT_EQ(bundle_version(bundle_info()), "0.18.3");
  // A missing version entry and an empty one both count as no version.
  const BundleEntry without[] = {{"CFBundleName", "Talvorin Speech"}};
  const BundleEntry empty[] = {{"CFBundleVersion", ""}};
  EXPECT_EQ(bundle_version(without), std::nullopt);
  EXPECT_EQ(bundle_version(empty), std::nullopt);
}

}  // namespace
}  // namespace speech::engine

namespace speech::engine {
namespace {

// voice.embed makes room before it loads the speaker model, unless a stream or a speaker-model
// preparation holds the engine.
TEST(Dispatcher, VoiceWorkMakesRoomByMemoryOrIsRefusedWhileTheEngineIsBusy) {
  // The last field tells how far the request came. The bare voice.embed lacks its fields, so the
  // missing-field failure means that room had already been made, while invalidRequest means that
  // it was turned away first.
  struct Case {
    const char* name;
    std::uint64_t memory;
    // The three conditions set on the rig: a live session, a speaker model being prepared, and
    // memory pressure.
    bool live, preparing, pressure;
    bool engines_kept, emotion_kept;
    frames::Failure failure;
  };
  const frames::Failure missing = frames::missing_field(frames::RequestType::VoiceEmbed);
  const frames::Failure refused = frames::Failure::of(frames::VoiceFailure::InvalidRequest);
  // Once room is made the emotion model goes in all three cases, but the engines stay at 24 GiB
  // without pressure. A refused request leaves both in place, even on 8 GiB.
  const Case cases[] = {
      {"8 GiB", 8 * G, false, false, false, false, false, missing},
      {"24 GiB", 24 * G, false, false, false, true, false, missing},
      {"24 GiB under pressure", 24 * G, false, false, true, false, false, missing},
      {"live transcription", 24 * G, true, false, false, true, true, refused},
      {"speaker model preparing", 8 * G, false, true, false, true, true, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchRig rig(c.memory);
    auto engines = rig.load_engines();
    engines->preparing = c.preparing;
    rig.worker.emotion = std::make_shared<testing::FakeEmotion>();
    rig.worker.memory_pressure_active = c.pressure;
    if (c.live) rig.worker.live = std::make_shared<testing::FakeLive>();
    auto outcome = rig.dispatcher.handle(make(frames::RequestType::VoiceEmbed), {});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.failure);
    EXPECT_EQ(rig.worker.engines != nullptr, c.engines_kept);
    EXPECT_EQ(rig.worker.emotion != nullptr, c.emotion_kept);
    // The knowledge model is unloaded once when room is made and not at all on a refusal, so a
    // refusal costs no reload later.
    EXPECT_EQ(rig.knowledge->unloads, c.failure == missing ? 1 : 0);
  }
}

}  // namespace
}  // namespace speech::engine

namespace speech::engine {
namespace {

// The request is as bare as the one above, yet the failure speaks of voice identification and not
// of a missing field.
TEST(Dispatcher, VoiceDiarizationNeedsAVoiceActivityDetector) {
  DispatchRig rig(16 * G);
  auto refused = rig.dispatcher.handle(make(frames::RequestType::VoiceDiarize), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            frames::Failure::worker("Voice identification is not available in this version of Talvorin Speech."));
}

}  // namespace
}  // namespace speech::engine
