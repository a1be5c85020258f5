// The speaker path of a live session, in process: what finish reports when the speaker model is
// ready, still loading, failed, or when the speaker task fell 32 chunks behind.
#include "engine/live_transcript.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "scripted_recognition.hpp"
#include "scripted_window_decoder.hpp"

namespace speech::engine {
namespace {

using namespace speech::testing;

// Copies the floats byte for byte in the host's order, four bytes a sample, which is the layout
// the Float32 format passed to append stands for: 25'000 samples give 100'000 bytes.
std::vector<std::uint8_t> payload_of(std::span<const float> samples) {
  std::vector<std::uint8_t> out(samples.size_bytes());
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

TEST(LiveTranscript, FinishReportsSpeakerEvidenceOnlyWhenItCoversTheSession) {
  enum class Load { Ready, Loading, Failed, ReadyAfterTheQueueFilled };
  struct Case {
    const char* name;
    Load load;
    std::vector<std::int64_t> batches;
    bool evidence;
    streaming::LiveSpeakerCoverage coverage;
    bool restart;
  };
  // Coverage reads received samples, samples the matcher got, dropped chunks. The drop counts fit
  // chunks of 16'000 samples cut separately for each batch: 25'000 gives 2, a further 16'000 makes
  // 3, and three batches of 200'000 give 13 each, so 39, which is past the 32 that may wait.
  const Case cases[] = {
      {"ready: every chunk is matched", Load::Ready, {25'000}, true, {25'000, 25'000, 0}, false},
      {"still loading: restart, nothing matched", Load::Loading, {25'000}, false, {25'000, 0, 2}, true},
      {"failed load: every chunk dropped", Load::Failed, {25'000, 16'000}, false, {41'000, 0, 3}, false},
      {"32 chunks behind: speaker analysis given up",
       Load::ReadyAfterTheQueueFilled,
       {200'000, 200'000, 200'000},
       false,
       {600'000, 0, 39},
       false},
      {"no audio: no evidence", Load::Ready, {}, false, {0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<DiarizerScript>();
    script->turns = {{0, 0.0, 1.0}};
    auto gate = std::make_shared<Gate>();
    // Stays empty in the Failed case, so start gets no loader to call and the load ends as a
    // failure.
    SpeakerModelLoad::Loader loader;
    if (c.load != Load::Failed)
      loader = [script, gate,
                wait = c.load != Load::Ready]() -> frames::Result<std::unique_ptr<recognition::Diarizer>> {
        if (wait) gate->pass();
        return std::unique_ptr<recognition::Diarizer>(std::make_unique<ScriptedDiarizer>(script));
      };
    auto load = SpeakerModelLoad::start(std::move(loader));
    // Waits for the model before any audio is appended; otherwise the first chunks could arrive
    // during the load and the matched count would depend on timing.
    if (c.load == Load::Ready) {
      ASSERT_TRUE(load->value());
    }

    auto asr = std::make_shared<streaming::StreamingRecognizer>(
        std::make_shared<ScriptedWindowDecoder>(std::vector<ScriptToken>{{4'000, "\u2581good"}}));
    LiveTranscript live(asr, load, false);
    // Position of the next batch in the session. It places the positional audio and ends as the
    // total that the evidence must cover.
    std::int64_t at = 0;
    for (const std::int64_t batch : c.batches) {
      const auto payload = payload_of(positional_audio(at, batch));
      ASSERT_TRUE(live.append(payload, batch, frames::SampleFormat::Float32));
      at += batch;
    }
    // The gate opens only after all 39 chunks were appended. The model is then ready when finish
    // runs, yet the session still reports nothing matched and asks for no restart, unlike the case
    // that is still loading.
    if (c.load == Load::ReadyAfterTheQueueFilled) {
      gate->open();
      ASSERT_TRUE(load->value());
    }
    // In the Loading case the gate is still shut here, so finish has to return without waiting for
    // the model.
    auto finished = live.finish();
    ASSERT_TRUE(finished) << finished.error().description();
    EXPECT_EQ(finished->evidence.has_value(), c.evidence);
    EXPECT_EQ(finished->turns.has_value(), c.evidence);
    EXPECT_EQ(finished->coverage, c.coverage);
    EXPECT_EQ(finished->restart_required, c.restart);
    if (c.evidence) {
      EXPECT_EQ(finished->evidence->sample_count, at);
      EXPECT_EQ(finished->turns->size(), 1u);
    }
    // The terminal snapshot is handed out once.
    auto terminal = live.snapshot();
    ASSERT_TRUE(terminal);
    // A second snapshot still succeeds; it just carries no words.
    auto after = live.snapshot();
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->confirmed.empty() && after->volatile_words.empty());
    // Releases the loader of the Loading case, whose thread would otherwise stay in the gate and
    // keep the load from ending.
    gate->open();
    (void)load->value();
  }
}

TEST(LiveTranscript, TheEndedReplyKeepsItsBytes) {
  const streaming::LiveSnapshot snapshot{.confirmed_offset = 2,
                                         .confirmed = {{.text = "slept", .start = 0.5, .end = 1.0}}};
  LiveFinishResult finished;
  finished.coverage = {48'000, 32'000, 1};
  finished.restart_required = true;
  EXPECT_EQ(encode_live_ended(finished, {4, 12.5}, snapshot).dump(),
            R"({"vocabulary":{"segments":4,"milliseconds":12.5},"restartRequired":true,"diarizationComplete":false,)"
            R"("speakerCoverage":{"receivedSamples":48000,"matcherReceivedSamples":32000,"droppedChunks":1},)"
            R"("speakerTurns":[],"snapshot":{"confirmedOffset":2,"confirmed":[{"text":"slept","start":0.5,"end":1.0}],)"
            R"("volatile":[]}})");
  // With turns set, diarizationComplete becomes true although the coverage still shows a dropped
  // chunk: the flag follows the presence of turns, and absent turns are written as an empty array.
  finished.turns = std::vector<speaker::WireTurn>{{1, 0.0, 1.0}};
  finished.restart_required = false;
  EXPECT_EQ(encode_live_ended(finished, {}, {}).dump(),
            R"({"vocabulary":{"segments":0,"milliseconds":0.0},"restartRequired":false,"diarizationComplete":true,)"
            R"("speakerCoverage":{"receivedSamples":48000,"matcherReceivedSamples":32000,"droppedChunks":1},)"
            R"("speakerTurns":[{"channel":1,"start":0.0,"end":1.0}],)"
            R"("snapshot":{"confirmedOffset":0,"confirmed":[],"volatile":[]}})");
}

}  // namespace
}  // namespace speech::engine
