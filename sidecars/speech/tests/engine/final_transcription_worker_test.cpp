// The final-transcription requests through the real worker process, over scripted models.
#include <cstring>

#include <gtest/gtest.h>

#include "worker_session.hpp"

namespace speech::engine {
namespace {

using namespace speech::testing;

// Final transcription splits its audio into four windows here.
nlohmann::json model_paths(int chunks = 4) {
  // "all" differs from the "cpuOnly" that the load reply gives for computeUnits, so a reply that
  // mixed up the two fields would fail the load test.
  return scripted_model_paths({.parallel_chunks = chunks, .live_encoder_units = "all"});
}

// Builds a repeating ramp of float32 samples, four bytes each, from 0 up to 0.099. Sample 250, for
// example, holds (250 % 100) / 1000 = 0.05. The values stay small and predictable because the
// scripted models, not the sound, decide the words.
Bytes float_samples(std::size_t count) {
  Bytes out(count * 4, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const float v = (i % 100) / 1000.0F;
    // The copy puts the float's own bytes into the byte buffer, which avoids writing through a
    // float pointer into storage that holds bytes.
    std::memcpy(out.data() + i * 4, &v, 4);
  }
  return out;
}

TEST(FinalTranscriptionWorker, LoadsOnceThenTranscribesARecordingSentInChunks) {
  WorkerSession worker({});
  // The snapshot has no terms, yet it is a valid one and is accepted before any model is loaded.
  // The vocabulary figures checked at the end of this test rest on that empty list.
  auto vocabulary =
      exchange(worker, "v", "setVocabulary", {}, text_bytes(R"({"revision":1,"language":"en","terms":[]})"));
  ASSERT_TRUE(vocabulary.reply);
  EXPECT_EQ(vocabulary.reply->header["type"], "vocabularyReady");

  auto load = exchange(worker, "l1", "load", model_paths());
  ASSERT_TRUE(load.reply);
  EXPECT_EQ(load.reply->header["type"], "loaded") << load.reply->text;
  // The whole list is compared, so an extra stage, a missing one or a change of order fails here.
  EXPECT_EQ(stages(load), (std::vector<std::string>{"loading_asr", "loading_diarizer"}));
  EXPECT_EQ(load.reply->header["reused"], false);
  EXPECT_EQ(load.reply->header["computeUnits"], "cpuOnly");
  EXPECT_EQ(load.reply->header["liveEncoderComputeUnits"], "all");

  // The same paths a second time must not load anything: no progress frame arrives, and both load
  // times are exactly 0 rather than merely small.
  auto again = exchange(worker, "l2", "load", model_paths());
  ASSERT_TRUE(again.reply);
  EXPECT_TRUE(again.progress.empty());
  EXPECT_EQ(again.reply->header["reused"], true);
  EXPECT_EQ(again.reply->header["asrLoadMs"], 0);
  EXPECT_EQ(again.reply->header["diarizerLoadMs"], 0);

  // 262,144 float samples, then 137,856 pcm16 samples: 25 s in all.
  const auto before = worker.count();
  // maxSamples is the exact sum of the two chunks, 262,144 + 137,856 = 400,000, so this also shows
  // that a recording may fill its declared bound completely.
  worker.send(request("t", "transcribeBegin",
                      {{"maxSamples", 400'000}, {"concurrent", true}, {"reuseLiveDiarization", false}}));
  // The payload must match the declared count and format: 262,144 samples of four bytes are
  // 1,048,576 bytes here, and the pcm16 chunk below has two bytes a sample. One recording may mix
  // both formats.
  worker.send(request("t", "audioChunk", {{"samples", 262'144}, {"sampleFormat", "float32"}}, float_samples(262'144)));
  worker.send(request("t", "audioChunk", {{"samples", 137'856}, {"sampleFormat", "pcm16"}}, Bytes(137'856 * 2, 0)));
  auto result = exchange(worker, "t", "audioEnd", {{"totalSamples", 400'000}});
  ASSERT_TRUE(result.reply);
  ASSERT_EQ(result.reply->header["type"], "transcribeResult") << result.reply->text;
  // The count was taken before transcribeBegin was sent. Any reply to the begin or to a chunk
  // would therefore make the difference larger than the progress frames plus the one result.
  EXPECT_EQ(worker.count() - before, result.progress.size() + 1);  // no reply to begin or chunks

  const auto stage_list = stages(result);
  ASSERT_FALSE(stage_list.empty());
  EXPECT_EQ(stage_list.front(), "transcribing");
  EXPECT_EQ(stage_list.back(), "diarizing");
  double last = 0;
  // Fractions must rise strictly. Since last starts at 0, even the first one must be above zero,
  // and a repeated value fails. Frames without a fraction, such as a plain stage change, are
  // passed over.
  for (const auto& f : result.progress) {
    if (!f.header.contains("completedFraction")) continue;
    EXPECT_EQ(f.header["stage"], "transcribing");
    EXPECT_GT(f.header["completedFraction"].get<double>(), last);
    last = f.header["completedFraction"].get<double>();
  }
  // The loop would also pass if no frame carried a fraction, so this line demands at least one.
  EXPECT_GT(last, 0.0);

  const auto& body = result.reply->header;
  const std::vector<std::string> keys{"id",           "protocolVersion", "type",      "vocabulary",  "words",
                                      "speakerTurns", "asrMs",           "diarizeMs", "computeUnits"};
  std::vector<std::string> written;
  // The reply text is parsed again because a plain json object sorts its keys by name. Only
  // ordered_json keeps the order in which the worker wrote them.
  const auto ordered = nlohmann::ordered_json::parse(result.reply->text);
  for (const auto& [key, value] : ordered.items()) written.push_back(key);
  EXPECT_EQ(written, keys);
  EXPECT_EQ(body["vocabulary"].size(), 11u);
  EXPECT_EQ(body["vocabulary"]["tokenizerLoads"], 0);
  ASSERT_EQ(body["words"].size(), 3u);
  EXPECT_EQ(body["words"][0]["text"], "good");
  EXPECT_EQ(body["words"][1]["text"], "morning");
  EXPECT_FLOAT_EQ(body["words"][1]["confidence"].get<float>(), 0.6F);
  EXPECT_EQ(body["words"][2]["text"], "doctor");
  // 12.5 s is the middle of the 25 s recording, so the start is given on the time line of the
  // whole recording.
  EXPECT_EQ(body["words"][2]["start"], 12.5);
  EXPECT_EQ(body["words"][2]["speakerProbabilities"].size(), 8u);
  // The first word leans to channel 0 and the third to channel 1. That agrees with the two speaker
  // turns below, the second of which is on channel 1.
  EXPECT_FLOAT_EQ(body["words"][0]["speakerProbabilities"][0].get<float>(), 0.9F);
  EXPECT_NEAR(body["words"][2]["speakerProbabilities"][1].get<float>(), 0.9F, 1e-4);
  EXPECT_FALSE(body["words"][0].contains("vocabulary"));
  ASSERT_EQ(body["speakerTurns"].size(), 2u);
  EXPECT_EQ(body["speakerTurns"][1]["channel"], 1);
  EXPECT_EQ(body["computeUnits"], "cpuOnly");
  EXPECT_TRUE(body["asrMs"].is_number_integer());

  EXPECT_EQ(worker.finish(), 0);
  // The log is read after the worker has finished, so a line written late is not missed.
  const auto log = worker.standard_error();
  // The searched text stops before the values of parallel_chunks and ram_bytes, because those
  // depend on the machine that runs the test.
  EXPECT_NE(log.find("talvorin-speech: info: asr: samples=400000 parallel_chunks="), std::string::npos) << log;
  EXPECT_NE(log.find(" encoder_compute_units=cpuOnly encoder_low_precision_accumulation=false ram_bytes="),
            std::string::npos)
      << log;
}

// Three prepares go to one worker, so each reply depends on what the earlier ones left loaded. The
// warmup stage is reported every time, also when both models are reused.
TEST(FinalTranscriptionWorker, PrepareWarmsTheModelsAndASecondPrepareReusesThem) {
  WorkerSession worker({});
  const nlohmann::json body = {{"scope", "finalTranscription"}, {"models", model_paths()}};
  auto first = exchange(worker, "p1", "prepare", body);
  ASSERT_TRUE(first.reply);
  ASSERT_EQ(first.reply->header["type"], "prepared") << first.reply->text;
  EXPECT_EQ(stages(first), (std::vector<std::string>{"preparing_asr", "preparing_diarizer", "warmup"}));
  EXPECT_EQ(first.reply->header["scope"], "finalTranscription");
  EXPECT_EQ(first.reply->header["reused"], false);
  EXPECT_TRUE(first.reply->header["warmupMs"].is_number_integer());
  EXPECT_FALSE(first.reply->header.contains("load"));

  auto second = exchange(worker, "p2", "prepare", body);
  ASSERT_TRUE(second.reply);
  EXPECT_EQ(stages(second), std::vector<std::string>{"warmup"});
  EXPECT_EQ(second.reply->header["reused"], true);
  EXPECT_EQ(second.reply->header["asrLoadMs"], 0);
  EXPECT_EQ(second.reply->header["diarizerLoadMs"], 0);

  // Dictation needs only the streaming recogniser: the speaker model counts as reused.
  auto dictation = exchange(worker, "p3", "prepare", {{"scope", "dictation"}, {"models", model_paths()}});
  ASSERT_TRUE(dictation.reply);
  ASSERT_EQ(dictation.reply->header["type"], "prepared") << dictation.reply->text;
  EXPECT_EQ(stages(dictation), (std::vector<std::string>{"preparing_asr", "warmup"}));
  // The reply counts as not reused although the speaker model took no time: one model that had to
  // be prepared is enough to make it false.
  EXPECT_EQ(dictation.reply->header["reused"], false);
  EXPECT_EQ(dictation.reply->header["diarizerLoadMs"], 0);
  EXPECT_EQ(worker.finish(), 0);
}

// All steps share one worker and run in order, so each row depends on the state the rows before it
// left behind. Moving or removing a row can change the replies that follow.
TEST(FinalTranscriptionWorker, RequestsOutOfOrderOrOutOfBoundsFailWithTheirOwnSentence) {
  struct Step {
    Bytes frame;
    std::string id;
    std::string message;  // empty: the request gets no reply
  };
  const std::string no_begin = "Audio arrived without a matching transcribeBegin.";
  const std::string no_end = "audioEnd arrived without a matching transcribeBegin.";
  auto begin = [](const std::string& id, std::int64_t max) {
    return request(id, "transcribeBegin", {{"maxSamples", max}, {"concurrent", false}, {"reuseLiveDiarization", true}});
  };
  // The payload has the declared size, two bytes a sample, so a refused chunk is refused for its
  // order or length and not for its format.
  auto chunk = [](const std::string& id, std::size_t n) {
    return request(id, "audioChunk", {{"samples", n}, {"sampleFormat", "pcm16"}}, Bytes(n * 2, 0));
  };
  auto end = [](const std::string& id, std::int64_t total) {
    return request(id, "audioEnd", {{"totalSamples", total}});
  };
  // Both range rows miss by one: 0 is below the smallest length, and 144,160,001 is refused as too
  // long. Stream e received 60 samples but declares 61 at its end. Stream f receives 60 + 41 = 101
  // with a bound of 100. For g, the refused vocabulary change also closes the stream, which is why
  // the next request, w, is judged by its content and gets a different message.
  const Step steps[] = {
      {begin("a", 100), "a", "Load the models before transcribing."},
      {request("l", "load", model_paths()), "l", ""},
      {begin("b", 0), "b", "The declared recording length is out of range."},
      {begin("c", 144'160'001), "c", "The declared recording length is out of range."},
      // A chunk for another id drops the open stream.
      {begin("d", 100), "d", ""},
      {chunk("x", 10), "x", no_begin},
      {end("d", 10), "d", no_end},
      // An incomplete recording closes the stream all the same.
      {begin("e", 100), "e", ""},
      {chunk("e", 60), "e", ""},
      {end("e", 61), "e", "The recording did not arrive completely."},
      {end("e", 60), "e", no_end},
      {begin("f", 100), "f", ""},
      {chunk("f", 60), "f", ""},
      {chunk("f", 41), "f", "The recording is longer than its declared bound."},
      {begin("g", 100), "g", ""},
      {request("v", "setVocabulary", {}, text_bytes("{}")), "v",
       "Vocabulary cannot change during an active transcription."},
      {request("w", "setVocabulary", {}, text_bytes("{}")), "w", "The approved vocabulary snapshot is invalid."},
  };
  WorkerSession worker({});
  for (const Step& step : steps) {
    SCOPED_TRACE(step.id + " " + step.message);
    // The load step has an empty message too, but it is answered, so it must go on to the wait
    // below. The other steps without a message are only sent, as waiting for them would never
    // succeed.
    if (step.message.empty() && step.id != "l") {
      worker.send(step.frame);
      continue;
    }
    // Ids such as "d" and "e" occur in several steps. Counting the frames before the send keeps an
    // earlier reply with the same id from being taken for this one.
    const auto from = worker.count();
    worker.send(step.frame);
    // Progress frames carry the id of their request as well, so the wait skips them. Otherwise the
    // first stage of the load would pass for its answer.
    auto reply = worker.wait_for(
        [&](const ResponseFrame& f) { return f.header.value("id", "") == step.id && f.header["type"] != "progress"; },
        from);
    ASSERT_TRUE(reply);
    if (step.message.empty()) {
      EXPECT_EQ(reply->header["type"], "loaded");
    } else {
      EXPECT_EQ(reply->header["type"], "error");
      EXPECT_EQ(reply->header["message"], step.message);
    }
  }
  EXPECT_EQ(worker.finish(), 0);
}

}  // namespace
}  // namespace speech::engine
