// Vocabulary checking of a final transcription through the real worker process: the approved
// snapshot, the recognised words, the keyword model's evidence and the measurement in the reply.
#include <cstring>

#include <gtest/gtest.h>

#include <unistd.h>

#include "ctc_test_model.hpp"
#include "keyword_model_fake.hpp"
#include "recognition/ctc_keyword_model.hpp"
#include "worker_session.hpp"

namespace speech::engine {
namespace {

using namespace speech::testing;

// Plays a two-second clip to the worker process and checks when the three misheard words come back
// as one approved term. Each test opens its own session, loads the models, sends a vocabulary
// snapshot and only then sends audio, because a snapshot applies to the work that follows it. The
// helpers share one session and tell requests apart by id: one builds the clip, one sends a
// request and waits for its answer, one chains the requests of a final transcription, and one
// looks back over the collected frames for progress.
nlohmann::json model_paths() { return scripted_model_paths(); }

// Three silent frames, "sertraline" one frame a letter, then silence to two seconds.
constexpr std::size_t kSamples = 32'000;
// The letter at index i fills frame 3 + i with one constant level taken from its token, so "s"
// lies in frame 3 and the last "e" in frame 12. The scripted recogniser places its words on
// samples 3,840 to 16,640, which is the same stretch in frames of 1,280, so clip and script have
// to change together.
Bytes spoken_sertraline() {
  std::vector<float> samples(kSamples, 0.0F);
  const std::string word = "sertraline";
  for (std::size_t i = 0; i < word.size(); ++i) {
    std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>((3 + i) * kFakeFrameSamples), kFakeFrameSamples,
                fake_level(fake_token(word[i])));
  }
  // Four bytes a sample, 128,000 for the clip, as the float32 format named in the requests
  // requires.
  Bytes out(samples.size() * 4);
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// The request's one reply other than progress; an empty frame when none came in time.
ResponseFrame reply(WorkerSession& worker, const std::string& id, const std::string& type,
                    nlohmann::json extra = nlohmann::json::object(), const Bytes& payload = {}) {
  // Counted before sending, so a quick answer cannot land ahead of the point where the search
  // starts.
  const auto from = worker.count();
  worker.send(request(id, type, std::move(extra), payload));
  auto found = worker.wait_for(
      [&](const ResponseFrame& f) { return f.header.value("id", "") == id && f.header["type"] != "progress"; }, from);
  // A gtest ASSERT cannot be used in a function that returns a value, so a timeout is recorded
  // here and the caller's check of the type fails on the empty frame.
  EXPECT_TRUE(found.has_value()) << id;
  return found.value_or(ResponseFrame{});
}

// Looks only at frames already collected and does not wait, so call it once the reply to the same
// id has arrived.
bool saw_stage(WorkerSession& worker, const std::string& id, const std::string& stage) {
  for (const auto& f : worker.frames()) {
    if (f.header.value("id", "") == id && f.header["type"] == "progress" && f.header.value("stage", "") == stage) {
      return true;
    }
  }
  return false;
}

// All three requests carry one id and only the last is waited for. The sample count has to agree
// in each of them: the maximum, the chunk and the total are all 32,000.
nlohmann::json transcribe(WorkerSession& worker, const std::string& id) {
  worker.send(request(id, "transcribeBegin",
                      {{"maxSamples", kSamples}, {"concurrent", false}, {"reuseLiveDiarization", false}}));
  worker.send(request(id, "audioChunk", {{"samples", kSamples}, {"sampleFormat", "float32"}}, spoken_sertraline()));
  const auto result = reply(worker, id, "audioEnd", {{"totalSamples", kSamples}});
  EXPECT_EQ(result.header["type"], "transcribeResult") << result.text;
  return result.header;
}

// Three transcriptions share one worker and differ in what precedes them: the first has a snapshot
// and cold models, the second a snapshot and warm models, the third no snapshot of its own.
TEST(VocabularyWorker, ReplacesTheWordsTheAudioSpellsAsAnApprovedTerm) {
  WorkerSession worker({});
  ASSERT_EQ(reply(worker, "l", "load", model_paths()).header["type"], "loaded");
  const auto approve = [&](const std::string& id) {
    const auto ready =
        reply(worker, id, "setVocabulary", {},
              text_bytes(R"({"revision":1,"language":"en","terms":[{"term":"Sertraline","aliases":[]}]})"));
    EXPECT_EQ(ready.header["type"], "vocabularyReady") << ready.text;
  };
  approve("v1");

  const auto first = transcribe(worker, "t1");
  EXPECT_TRUE(saw_stage(worker, "t1", "refining_vocabulary"));
  // The three recognised words collapse into one, and the lines below index it, so a wrong count
  // has to stop the test here.
  ASSERT_EQ(first["words"].size(), 1u) << first.dump();
  const auto& word = first["words"][0];
  EXPECT_EQ(word["text"], "Sertraline");
  // The replacement spans from the start of the first word to the end of the last: 3,840 / 16,000
  // = 0.24 and 16,640 / 16,000 = 1.04.
  EXPECT_EQ(word["start"], 0.24);
  EXPECT_EQ(word["end"], 1.04);
  EXPECT_EQ(word["vocabulary"],
            (nlohmann::json{{"source", "clinician"}, {"original", "sir tra line"}, {"term", "Sertraline"}}));
  const auto& measured = first["vocabulary"];
  EXPECT_EQ(measured["tokenizerLoads"], 1);
  EXPECT_EQ(measured["ctcModelLoads"], 1);
  EXPECT_EQ(measured["ctcComputations"], 1);
  // 32,000 samples at 16,000 a second are 2.0 seconds. All of them are encoded, which gives the
  // fraction 1.0 below.
  EXPECT_EQ(measured["ctcAudioSeconds"], 2.0);
  EXPECT_EQ(measured["ctcEncodedSeconds"], 2.0);
  EXPECT_EQ(measured["ctcAudioFraction"], 1.0);

  // A snapshot serves one transcription; sent again, it finds the tokenizer and models loaded.
  approve("v2");
  const auto second = transcribe(worker, "t2");
  EXPECT_EQ(second["words"][0]["text"], "Sertraline");
  // The counts belong to one transcription and are not running totals: nothing is loaded this
  // time, yet the audio is still computed once.
  EXPECT_EQ(second["vocabulary"]["tokenizerLoads"], 0);
  EXPECT_EQ(second["vocabulary"]["ctcModelLoads"], 0);
  EXPECT_EQ(second["vocabulary"]["ctcComputations"], 1);

  // No snapshot was sent after the second transcription, so the recogniser's own words come
  // through and the keyword model is not run.
  const auto third = transcribe(worker, "t3");
  ASSERT_EQ(third["words"].size(), 3u);
  EXPECT_EQ(third["words"][0]["text"], "sir");
  EXPECT_EQ(third["vocabulary"]["ctcComputations"], 0);

  EXPECT_EQ(worker.finish(), 0);
}

// With the vocabulary model file installed, the worker loads the real model once and encodes the
// audio with it. Its weights are random, so what it decides about the term is noise; that it
// loaded and ran is what the measurement shows.
TEST(VocabularyWorker, TheInstalledVocabularyModelIsLoadedAndRunInTheWorker) {
  const auto folder = std::filesystem::temp_directory_path() / ("talvorin-ctc-worker-" + std::to_string(::getpid()));
  // The worker's main looks for this file name in the folder given as ctcDir and falls back to the
  // fake keyword model when it is absent, so the file must exist before the load request.
  write_ctc_model(folder / std::string(recognition::ctc::kCtcModelFile), tiny_ctc_shape());
  auto paths = model_paths();
  paths["ctcDir"] = folder.string();
  WorkerSession worker({});
  ASSERT_EQ(reply(worker, "l", "load", paths).header["type"], "loaded");
  const auto ready =
      reply(worker, "v", "setVocabulary", {},
            text_bytes(R"({"revision":1,"language":"en","terms":[{"term":"sertraline","aliases":[]}]})"));
  ASSERT_EQ(ready.header["type"], "vocabularyReady") << ready.text;
  const auto result = transcribe(worker, "t");
  const auto& measured = result["vocabulary"];
  EXPECT_EQ(measured["tokenizerLoads"], 1) << result.dump();
  EXPECT_EQ(measured["ctcModelLoads"], 1);
  EXPECT_EQ(measured["ctcComputations"], 1);
  EXPECT_EQ(measured["ctcAudioSeconds"], 2.0);
  EXPECT_EQ(worker.finish(), 0);
  // Removed only after the worker has finished with the folder.
  std::filesystem::remove_all(folder);
}

// Live sessions and dictations check each phrase before its words are released.
TEST(VocabularyWorker, LiveAndDictatedWordsAreCheckedBeforeRelease) {
  WorkerSession worker({});
  ASSERT_EQ(reply(worker, "l", "load", model_paths()).header["type"], "loaded");
  const std::string generation = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const auto chunk = nlohmann::json{{"samples", kSamples}, {"sampleFormat", "float32"}};
  const std::string with_term = R"({"revision":1,"language":"en","terms":[{"term":"Sertraline","aliases":[]}]})";
  // The approved pass runs first on the shared worker, so the second pass also shows that an empty
  // list leaves nothing of the earlier term behind.
  for (const bool approved : {true, false}) {
    SCOPED_TRACE(approved);
    // The suffix keeps ids distinct between passes. The stage check searches every frame since the
    // session began, so a repeated id would find the first pass's progress in the second.
    const std::string n = approved ? "1" : "0";
    const std::string want = approved ? "Sertraline" : "sir tra line";
    const auto terms = approved ? with_term : R"({"revision":1,"language":"en","terms":[]})";

    ASSERT_EQ(reply(worker, "v" + n, "setVocabulary", {}, text_bytes(terms)).header["type"], "vocabularyReady");
    ASSERT_EQ(reply(worker, "b" + n, "beginLive", model_paths()).header["type"], "liveReady");
    EXPECT_EQ(saw_stage(worker, "b" + n, "loading_asr"), approved) << "the live check is prepared";
    ASSERT_EQ(reply(worker, "a" + n, "liveAudio", chunk, spoken_sertraline()).header["type"], "liveText");
    const auto ended = reply(worker, "e" + n, "endLive");
    ASSERT_EQ(ended.header["type"], "liveEnded") << ended.text;
    std::string heard;
    // Joined with single spaces, so one replaced word and three plain words can both be compared
    // with one string.
    for (const auto& w : ended.header["snapshot"]["confirmed"])
      heard += (heard.empty() ? "" : " ") + w["text"].get<std::string>();
    EXPECT_EQ(heard, want) << ended.text;
    EXPECT_EQ(ended.header["vocabulary"]["segments"], approved ? 1 : 0);

    // The live session had its own snapshot; the dictation is given another before it starts.
    ASSERT_EQ(reply(worker, "w" + n, "setVocabulary", {}, text_bytes(terms)).header["type"], "vocabularyReady");
    const auto ready = reply(worker, "s" + n, "dictation.start",
                             {{"generation", generation}, {"paths", model_paths()}, {"maxTextCharacters", 4'096}});
    ASSERT_EQ(ready.header["type"], "dictationReady") << ready.text;
    const auto audio =
        reply(worker, "d" + n, "dictation.audio",
              {{"generation", generation}, {"samples", kSamples}, {"sampleFormat", "float32"}}, spoken_sertraline());
    ASSERT_EQ(audio.header["type"], "dictationText") << audio.text;
    const auto stopped = reply(worker, "t" + n, "dictation.stop", {{"generation", generation}});
    ASSERT_EQ(stopped.header["type"], "dictationText") << stopped.text;
    // The phrase is still held when the audio is acknowledged and comes out as a single final
    // event on stop, already checked.
    ASSERT_EQ(stopped.header["events"].size(), 1u) << stopped.text;
    EXPECT_EQ(stopped.header["events"][0]["kind"], "final");
    EXPECT_EQ(stopped.header["events"][0]["text"], want);
  }
  EXPECT_EQ(worker.finish(), 0);
}

}  // namespace
}  // namespace speech::engine
