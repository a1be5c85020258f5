// Live transcription and dictation through the real worker process, over a scripted window
// decoder that hears "good morning doctor see you" in positional audio.
#include <cstring>

#include <gtest/gtest.h>

#include "worker_session.hpp"

namespace speech::engine {
namespace {

using namespace speech::testing;

// Live transcription and dictation decode with the final recogniser's weights.
nlohmann::json model_paths() { return scripted_model_paths({.live_asr_dir = "/m/asr"}); }

// Samples [from, from + count) of the positional stream: each holds its own position plus one.
Bytes positional(std::int64_t from, std::int64_t count) {
  // The scripted decoder works from sample values, so audio must carry its true position.
  // positional(40'000, 20'000) holds the values 40,001 to 60,000. The plus one keeps the first
  // sample from being zero, and floats hold whole numbers of this size exactly.
  Bytes out(static_cast<std::size_t>(count) * 4);
  for (std::int64_t i = 0; i < count; ++i) {
    const auto value = static_cast<float>(from + i + 1);
    std::memcpy(out.data() + i * 4, &value, 4);
  }
  return out;
}

std::string generic(const std::string& failure) { return "The operation could not be completed (" + failure + ")."; }

// "final 0 good | partial 1 morn": the events of a dictation update.
std::string events(const nlohmann::json& update) {
  // An update without events gives an empty string, which is what a step with nothing to say
  // expects.
  std::string out;
  for (const auto& e : update["events"]) {
    if (!out.empty()) out += " | ";
    out += e["kind"].get<std::string>() + " " + std::to_string(e["segment"].get<int>()) + " " +
           e["text"].get<std::string>();
  }
  return out;
}

// Joins the words with single spaces. An empty list gives an empty string, so a step can expect
// "no words" as "".
std::string texts(const nlohmann::json& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w["text"].get<std::string>();
  return out;
}

// One id in two spellings. The tests start a dictation with the upper-case form, expect the
// lower-case one in every reply and use it in later requests, so the worker must treat both as the
// same run.
const std::string kGeneration = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string kLower = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Of the limits tried in these tests, 4,096 characters starts a run, while 4,095 and 4,097 are
// refused.
nlohmann::json dictation_start(const std::string& generation = kGeneration, int characters = 4'096) {
  return {{"generation", generation}, {"paths", model_paths()}, {"maxTextCharacters", characters}};
}

nlohmann::json dictation_audio(std::int64_t samples, const std::string& generation = kLower) {
  return {{"generation", generation}, {"samples", samples}, {"sampleFormat", "float32"}};
}

// Follows one dictation from prepare to stop on a single worker. A final event closes its segment
// for good and the next words open the following number, so a reader can append finals and needs
// to replace only the last partial.
TEST(DictationWorker, SegmentsGrowAppendOnlyThroughAudioFlushAndStop) {
  WorkerSession worker({});
  auto prepared = exchange(worker, "p", "prepare", {{"scope", "dictation"}, {"models", model_paths()}});
  ASSERT_TRUE(prepared.reply);
  ASSERT_EQ(prepared.reply->header["type"], "prepared") << prepared.reply->text;
  // Dictation needs no speaker model, so no diarizer stage may show up.
  EXPECT_EQ(stages(prepared), (std::vector<std::string>{"preparing_asr", "warmup"}));
  EXPECT_EQ(prepared.reply->header["diarizerLoadMs"], 0);
  EXPECT_EQ(prepared.reply->header["scope"], "dictation");

  auto ready = exchange(worker, "s", "dictation.start", dictation_start());
  ASSERT_TRUE(ready.reply);
  ASSERT_EQ(ready.reply->header["type"], "dictationReady") << ready.reply->text;
  EXPECT_EQ(ready.reply->header["generation"], kLower);
  EXPECT_TRUE(stages(ready).empty()) << "the recogniser loaded once, by prepare";

  // A count of 0 means a request without audio, which carries only the generation.
  struct Step {
    std::string type;
    std::int64_t from = 0, count = 0;  // positional audio
    std::string events;
    bool stopped = false;
  };
  // The audio steps join without a gap: samples 0 to 40,000, to 60,000 and to 100,000. The script
  // hears words by position, so a changed start or length here changes the expected words. The
  // first flush brings out "doctor", which the partial before it had not shown yet.
  const std::vector<Step> steps{
      // The last word begun may still grow: it stays tentative.
      {"dictation.audio", 0, 40'000, "final 0 good | partial 1 morn"},
      // The open segment's partial is replaced, never a final one.
      {"dictation.audio", 40'000, 20'000, "partial 1 morning"},
      // A flush confirms the rest of the phrase in the open segment.
      {"dictation.flush", 0, 0, "final 1 morning doctor"},
      // Nothing new since the flush: nothing to say, and the number stays.
      {"dictation.flush", 0, 0, ""},
      // The next phrase goes on with the next segment number.
      {"dictation.audio", 60'000, 40'000, "partial 2 see"},
      {"dictation.stop", 0, 0, "final 2 see you", true},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::to_string(n) + " " + step.type);
    const std::string id = "d" + std::to_string(n++);
    auto reply = step.count > 0
                     ? exchange(worker, id, step.type, dictation_audio(step.count), positional(step.from, step.count))
                     : exchange(worker, id, step.type, {{"generation", kLower}});
    ASSERT_TRUE(reply.reply);
    ASSERT_EQ(reply.reply->header["type"], "dictationText") << reply.reply->text;
    EXPECT_EQ(reply.reply->header["generation"], kLower);
    // All events of the update are compared as one string, so their order, kind and segment number
    // are checked together.
    EXPECT_EQ(events(reply.reply->header), step.events);
    EXPECT_EQ(reply.reply->header["stopped"], step.stopped);
    EXPECT_EQ(reply.reply->text.find("\"generation\""), reply.reply->text.find("\"generation\"", 0));
  }
  // The stop ended the run, so even the right generation is refused afterwards.
  auto late = exchange(worker, "late", "dictation.flush", {{"generation", kLower}});
  ASSERT_TRUE(late.reply);
  EXPECT_EQ(late.reply->header["message"], generic("DictationFailure.stopped"));
  EXPECT_EQ(worker.finish(), 0);
}

// One worker takes all steps in order. A refusal ends the run that was going on, so a new
// dictation.start is needed before the next case can be tried.
TEST(DictationWorker, RefusalsNameTheirFailureAndEndTheRun) {
  WorkerSession worker({});
  const std::string other = "11111111-2222-4333-8444-555555555555";
  struct Step {
    std::string type;
    nlohmann::json body;
    std::int64_t samples = 0;
    std::string reply;  // the reply type, or the error message
  };
  // The two failures are kept apart: "invalidRequest" is for a request that breaks a rule,
  // "stopped" for one that finds no running dictation of its generation.
  const std::string invalid = generic("DictationFailure.invalidRequest");
  const std::string stopped = generic("DictationFailure.stopped");
  // Audio for another generation is answered with "stopped" and also ends the running dictation,
  // which is why the right generation fails in the next row. A chunk of 0 samples is invalid, not
  // an empty update. The second dictation.stop finds nothing left to stop.
  const std::vector<Step> steps{
      {"dictation.audio", dictation_audio(100), 100, stopped},
      {"dictation.start", dictation_start(kGeneration, 4'095), 0, invalid},
      {"dictation.start", dictation_start(kGeneration, 4'097), 0, invalid},
      {"dictation.start", dictation_start("not-a-uuid"), 0, invalid},
      {"dictation.start", dictation_start(), 0, "dictationReady"},
      {"dictation.start", dictation_start(other), 0, invalid},
      // The refused second start ended the first run too.
      {"dictation.audio", dictation_audio(100), 100, stopped},
      {"dictation.start", dictation_start(), 0, "dictationReady"},
      {"dictation.audio", dictation_audio(100, other), 100, stopped},
      {"dictation.audio", dictation_audio(100), 100, stopped},
      {"dictation.start", dictation_start(), 0, "dictationReady"},
      {"dictation.audio", dictation_audio(0), 0, invalid},
      {"dictation.start", dictation_start(), 0, "dictationReady"},
      {"dictation.audio", dictation_audio(100), 100, "dictationText"},
      {"dictation.stop", {{"generation", kLower}}, 0, "dictationText"},
      {"dictation.stop", {{"generation", kLower}}, 0, stopped},
      // A live session and a dictation exclude each other: the refusal cancels the live one. (The
      // speaker model is loaded first: a failure while it loads ends the worker.)
      {"load", model_paths(), 0, "loaded"},
      {"beginLive", model_paths(), 0, "liveReady"},
      {"dictation.start", dictation_start(), 0, invalid},
      {"liveSnapshot", nlohmann::json::object(), 0, generic("CaptureFailure.captureStopped")},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::to_string(n) + " " + step.type + " " + step.body.dump());
    const std::string id = "r" + std::to_string(n++);
    // The step that declares 0 samples gets an empty payload, so the payload agrees with its
    // header and the count itself is what is refused.
    auto reply = exchange(worker, id, step.type, step.body, step.samples > 0 ? positional(0, step.samples) : Bytes{});
    ASSERT_TRUE(reply.reply);
    const auto& header = reply.reply->header;
    // One column serves both outcomes: for an error the message is compared, for any other reply
    // its type.
    EXPECT_EQ(header["type"] == "error" ? header["message"] : header["type"], step.reply) << reply.reply->text;
  }
  EXPECT_EQ(worker.finish(), 0);
}

// The first half follows a live session to its end and past it. The second half records again and
// checks that the final transcription takes its speaker turns from that session instead of
// computing them.
TEST(LiveWorker, WordsSnapshotsAndSpeakerEvidenceReusedByTheFinalTranscription) {
  WorkerSession worker({});
  // Prepared first, so the speaker model has loaded when the session ends.
  auto prepared = exchange(worker, "p", "prepare", {{"scope", "liveRecording"}, {"models", model_paths()}});
  ASSERT_TRUE(prepared.reply);
  ASSERT_EQ(prepared.reply->header["type"], "prepared") << prepared.reply->text;
  // Unlike dictation, a live recording also needs the speaker model, so both are prepared.
  EXPECT_EQ(stages(prepared), (std::vector<std::string>{"preparing_asr", "preparing_diarizer", "warmup"}));

  auto ready = exchange(worker, "b", "beginLive", model_paths());
  ASSERT_TRUE(ready.reply);
  ASSERT_EQ(ready.reply->header["type"], "liveReady") << ready.reply->text;
  EXPECT_TRUE(stages(ready).empty());

  // confirmed_offset is the number of confirmed words sent earlier, and confirmed holds only the
  // new ones. After "good" was sent with offset 0, the next reply has offset 1 and an empty list.
  struct Step {
    std::string type;
    std::int64_t from = 0, count = 0;
    int confirmed_offset = 0;
    std::string confirmed, tentative;
  };
  // The snapshot sends no audio and must repeat the last state unchanged.
  const std::vector<Step> steps{
      {"liveAudio", 0, 40'000, 0, "good", "morn"},
      {"liveAudio", 40'000, 20'000, 1, "", "morning"},
      {"liveSnapshot", 0, 0, 1, "", "morning"},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::to_string(n) + " " + step.type);
    const std::string id = "a" + std::to_string(n++);
    auto reply = step.count > 0
                     ? exchange(worker, id, step.type, {{"samples", step.count}, {"sampleFormat", "float32"}},
                                positional(step.from, step.count))
                     : exchange(worker, id, step.type);
    ASSERT_TRUE(reply.reply);
    ASSERT_EQ(reply.reply->header["type"], "liveText") << reply.reply->text;
    EXPECT_EQ(reply.reply->header["confirmedOffset"], step.confirmed_offset);
    EXPECT_EQ(texts(reply.reply->header["confirmed"]), step.confirmed);
    EXPECT_EQ(texts(reply.reply->header["volatile"]), step.tentative);
  }

  // Ending the session confirms what was still open: "morning" was volatile before, and the last
  // snapshot holds "morning doctor" as confirmed, with nothing volatile left.
  auto ended = exchange(worker, "e", "endLive");
  ASSERT_TRUE(ended.reply);
  ASSERT_EQ(ended.reply->header["type"], "liveEnded") << ended.reply->text;
  const auto& body = ended.reply->header;
  // The desktop reads the keys in this order.
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(ended.reply->text);
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  // Only the last six keys are compared, so whatever stands before them is left open.
  EXPECT_EQ(std::vector<std::string>(keys.end() - 6, keys.end()),
            (std::vector<std::string>{"vocabulary", "restartRequired", "diarizationComplete", "speakerCoverage",
                                      "speakerTurns", "snapshot"}));
  // No vocabulary was set in this worker, so no segment was checked and the time spent is exactly
  // zero.
  EXPECT_EQ(body["vocabulary"], (nlohmann::json{{"segments", 0}, {"milliseconds", 0.0}}));
  EXPECT_EQ(body["restartRequired"], false);
  EXPECT_EQ(body["diarizationComplete"], true);
  // Both counts are the 40,000 and 20,000 samples sent above. Equal numbers and no dropped chunk
  // mean that the speaker evidence covers the whole session.
  EXPECT_EQ(body["speakerCoverage"],
            (nlohmann::json{{"receivedSamples", 60'000}, {"matcherReceivedSamples", 60'000}, {"droppedChunks", 0}}));
  ASSERT_EQ(body["speakerTurns"].size(), 1u) << ended.reply->text;
  EXPECT_EQ(body["speakerTurns"][0]["channel"], 0);
  EXPECT_EQ(body["snapshot"]["confirmedOffset"], 1);
  EXPECT_EQ(texts(body["snapshot"]["confirmed"]), "morning doctor");
  EXPECT_EQ(texts(body["snapshot"]["volatile"]), "");

  auto after = exchange(worker, "x", "liveSnapshot");
  ASSERT_TRUE(after.reply);
  EXPECT_EQ(after.reply->header["message"], generic("CaptureFailure.captureStopped"));

  // That refusal cleared the kept evidence: a new session keeps some for the final pass.
  ASSERT_EQ(exchange(worker, "b2", "beginLive", model_paths()).reply->header["type"], "liveReady");
  // The session gets the same 60,000 samples as the final transcription below, so its speaker
  // evidence covers the whole recording.
  auto audio =
      exchange(worker, "a2", "liveAudio", {{"samples", 60'000}, {"sampleFormat", "float32"}}, positional(0, 60'000));
  ASSERT_EQ(audio.reply->header["type"], "liveText") << audio.reply->text;
  ASSERT_EQ(exchange(worker, "e2", "endLive").reply->header["type"], "liveEnded");
  // The final transcription needs an explicit load, even after a live session has run. Without it,
  // transcribeBegin would be refused.
  auto loaded = exchange(worker, "l", "load", model_paths());
  ASSERT_EQ(loaded.reply->header["type"], "loaded") << loaded.reply->text;
  // reuseLiveDiarization asks for the speaker evidence kept by the session that has just ended.
  // The request may only follow endLive, as an open session has no finished evidence to give.
  worker.send(
      request("t", "transcribeBegin", {{"maxSamples", 60'000}, {"concurrent", false}, {"reuseLiveDiarization", true}}));
  worker.send(request("t", "audioChunk", {{"samples", 60'000}, {"sampleFormat", "float32"}}, positional(0, 60'000)));
  auto result = exchange(worker, "t", "audioEnd", {{"totalSamples", 60'000}});
  ASSERT_TRUE(result.reply);
  ASSERT_EQ(result.reply->header["type"], "transcribeResult") << result.reply->text;
  // The missing "diarizing" stage, the time of 0 and the speaker turn that is there all the same
  // show together that the turns come from the live session.
  EXPECT_EQ(stages(result), std::vector<std::string>{"transcribing"}) << "the live evidence is reused";
  EXPECT_EQ(result.reply->header["diarizeMs"], 0);
  EXPECT_EQ(result.reply->header["speakerTurns"].size(), 1u);
  EXPECT_EQ(worker.finish(), 0);
}

// A dictation may go on while a session records: each has its own stream of words.
TEST(LiveWorker, ADictationAndALiveSessionRunSideBySide) {
  // The order matters. A live session may begin while a dictation runs, as here, but the refusal
  // test above sends dictation.start during a live session and is turned down.
  WorkerSession worker({});
  ASSERT_EQ(exchange(worker, "l", "load", model_paths()).reply->header["type"], "loaded");
  ASSERT_EQ(exchange(worker, "s", "dictation.start", dictation_start()).reply->header["type"], "dictationReady");
  ASSERT_EQ(exchange(worker, "b", "beginLive", model_paths()).reply->header["type"], "liveReady");
  // Both streams get the same audio: samples 0 to 40,000 in the first round, 40,000 to 60,000 in
  // the second. If they shared one stream, each position would arrive twice and the words would no
  // longer match.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::int64_t from = round == 0 ? 0 : 40'000, count = round == 0 ? 40'000 : 20'000;
    const std::string r = std::to_string(round);
    auto live = exchange(worker, "a" + r, "liveAudio", {{"samples", count}, {"sampleFormat", "float32"}},
                         positional(from, count));
    ASSERT_EQ(live.reply->header["type"], "liveText") << live.reply->text;
    auto dictated = exchange(worker, "d" + r, "dictation.audio", dictation_audio(count), positional(from, count));
    ASSERT_EQ(dictated.reply->header["type"], "dictationText") << dictated.reply->text;
    EXPECT_EQ(texts(live.reply->header["volatile"]), round == 0 ? "morn" : "morning");
    EXPECT_EQ(events(dictated.reply->header), round == 0 ? "final 0 good | partial 1 morn" : "partial 1 morning");
  }
  // The live session ends first. The dictation must keep its open segment through that, so its
  // stop can still confirm "morning doctor" as segment 1.
  auto ended = exchange(worker, "e", "endLive");
  ASSERT_EQ(ended.reply->header["type"], "liveEnded") << ended.reply->text;
  EXPECT_EQ(texts(ended.reply->header["snapshot"]["confirmed"]), "morning doctor");
  auto stopped = exchange(worker, "t", "dictation.stop", {{"generation", kLower}});
  ASSERT_EQ(stopped.reply->header["type"], "dictationText") << stopped.reply->text;
  EXPECT_EQ(events(stopped.reply->header), "final 1 morning doctor");
  EXPECT_EQ(worker.finish(), 0);
}

// Live requests need an open session. A refused request also closes the session that is open, so
// each later case starts with a new beginLive.
TEST(LiveWorker, SessionRefusals) {
  WorkerSession worker({});
  const std::string stopped = generic("CaptureFailure.captureStopped");
  struct Step {
    std::string type;
    nlohmann::json body;
    std::int64_t samples = 0;
    std::string reply;
  };
  const nlohmann::json chunk = {{"samples", 100}, {"sampleFormat", "float32"}};
  // The chunk with 99 samples declares 100, so it brings 396 bytes instead of 400. A second
  // beginLive does not restart the session: it is refused and ends the first one, so the audio
  // after it fails too.
  const std::vector<Step> steps{
      {"liveAudio", chunk, 100, stopped},
      {"liveSnapshot", nlohmann::json::object(), 0, stopped},
      {"endLive", nlohmann::json::object(), 0, stopped},
      // Loaded first: a failure while the speaker model loads would end the worker.
      {"load", model_paths(), 0, "loaded"},
      {"beginLive", model_paths(), 0, "liveReady"},
      {"liveAudio",
       {{"samples", 100}, {"sampleFormat", "float32"}},
       99,
       "An audio chunk does not match its declared format."},
      // The failed chunk ended the session.
      {"liveSnapshot", nlohmann::json::object(), 0, stopped},
      {"beginLive", model_paths(), 0, "liveReady"},
      {"beginLive", model_paths(), 0, stopped},
      {"liveAudio", chunk, 100, stopped},
      {"beginLive", model_paths(), 0, "liveReady"},
      {"liveAudio", chunk, 100, "liveText"},
      {"endLive", nlohmann::json::object(), 0, "liveEnded"},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::to_string(n) + " " + step.type);
    const std::string id = "r" + std::to_string(n++);
    // The payload length comes from the step and not from the body, which lets a row send fewer
    // samples than it declares.
    Bytes payload = step.samples > 0 ? positional(0, step.samples) : Bytes{};
    auto reply = exchange(worker, id, step.type, step.body, payload);
    ASSERT_TRUE(reply.reply);
    const auto& header = reply.reply->header;
    // As in the dictation table, an error is compared by its message and any other reply by its
    // type.
    EXPECT_EQ(header["type"] == "error" ? header["message"] : header["type"], step.reply) << reply.reply->text;
  }
  EXPECT_EQ(worker.finish(), 0);
}

}  // namespace
}  // namespace speech::engine
